// A build without civetweb (libcivetweb-dev): METRICS_LISTEN is kept in
// quillmar.cfg, and a service that has it says that it cannot serve.
#include "publish/metrics_server.h"

namespace quillmar::publish {

struct MetricsServer::State {};

std::unique_ptr<MetricsServer> MetricsServer::start(const net::ListenAddress&, std::string* error) {
  *error = "this build has no HTTP server (libcivetweb-dev)";
  return nullptr;
}

MetricsServer::MetricsServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
MetricsServer::~MetricsServer() = default;
void MetricsServer::serve(const std::string&) {}

}  // namespace quillmar::publish
