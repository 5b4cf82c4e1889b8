/*
 * Serves the latest metrics text over HTTP with civetweb. start() creates the shared state, starts
 * the server and registers the page; serve() then replaces the text, which the handler copies for
 * each request on civetweb's own threads. One mutex guards that text between the two sides. Until
 * the first serve() the page answers 200 with an empty body.
 */
#include "publish/metrics_server.h"

#include <civetweb.h>

#include <cstring>
#include <mutex>

namespace quillmar::publish {

// Lives on the heap because civetweb keeps its raw address; moving the unique_ptr into the
// MetricsServer leaves that address unchanged.
struct MetricsServer::State {
  mg_context* context = nullptr;
  std::mutex mutex;
  std::string text;
  std::string last_log;  // civetweb's message of a failed start
};

namespace {

int metrics_page(mg_connection* connection, void* data) {
  auto* state = static_cast<MetricsServer::State*>(data);
  const mg_request_info* request = mg_get_request_info(connection);
  if (strcmp(request->request_method, "GET") != 0 && strcmp(request->request_method, "HEAD") != 0) {
    mg_send_http_error(connection, 405, "%s", "GET /metrics only\n");
    return 405;
  }
  // A copy is sent so that the lock is not held during network output; a slow client then cannot
  // block serve(), and Content-Length matches the body.
  std::string text;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    text = state->text;
  }
  mg_printf(connection,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
            "Content-Length: %zu\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n",
            text.size());
  // HEAD gets the same headers, length included, but no body.
  if (strcmp(request->request_method, "GET") == 0) mg_write(connection, text.data(), text.size());
  return 200;
}

int keep_log(const mg_connection* connection, const char* message) {
  // The user data is the State pointer that start() gives to mg_start.
  auto* state = static_cast<MetricsServer::State*>(mg_get_user_data(mg_get_context(connection)));
  if (state != nullptr) state->last_log = message;
  return 1;  // nothing of civetweb's goes to standard error
}

}  // namespace

std::unique_ptr<MetricsServer> MetricsServer::start(const net::ListenAddress& address, std::string* error) {
  auto state = std::make_unique<State>();
  const std::string ports = net::listen_text(address);
  // No document root: /metrics is all there is. Small bounds: a scrape is
  // one short request.
  const char* options[] = {"listening_ports", ports.c_str(), "num_threads", "2", "request_timeout_ms", "5000",
                           "enable_keep_alive", "no", nullptr};
  mg_callbacks callbacks{};
  callbacks.log_message = keep_log;
  mg_init_library(0);
  state->context = mg_start(&callbacks, state.get(), options);
  // The message is copied out before the return, which destroys the state.
  if (state->context == nullptr) {
    *error = state->last_log.empty() ? "cannot listen there" : state->last_log;
    return nullptr;
  }
  // The $ ties the pattern to the end of the path, so /metrics/x does not match.
  mg_set_request_handler(state->context, "/metrics$", metrics_page, state.get());
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(state)));
}

MetricsServer::MetricsServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

// mg_stop waits for the server's threads to finish, and only then is state_ destroyed, so no
// handler is left using it.
MetricsServer::~MetricsServer() { mg_stop(state_->context); }

void MetricsServer::serve(const std::string& text) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->text = text;
}

}  // namespace quillmar::publish
