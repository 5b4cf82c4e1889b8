// METRICS_LISTEN: the metrics file's series served at /metrics over HTTP,
// in Prometheus's text format, by civetweb (Debian: libcivetweb-dev) on a
// few threads of its own. The text is the one the file gets, made after
// each sample; a scrape reads the latest, never half of one.
#ifndef QUILLMAR_PUBLISH_METRICS_SERVER_H
#define QUILLMAR_PUBLISH_METRICS_SERVER_H

#include <memory>
#include <string>

#include "net/listen_address.h"

namespace quillmar::publish {

// The port when METRICS_LISTEN gives an address alone: above the
// exporters' range of the Prometheus wiki's list, which is full, and not
// taken by an exporter there.
constexpr int kDefaultMetricsPort = 19434;

class MetricsServer {
 public:
  // Listens on `address`; null with `error` saying why it cannot (or why
  // this build cannot serve at all).
  static std::unique_ptr<MetricsServer> start(const net::ListenAddress& address, std::string* error);
  ~MetricsServer();
  // What /metrics answers from now on.
  void serve(const std::string& text);

  struct State;

 private:
  explicit MetricsServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillmar::publish

#endif
