#pragma once
// The HTTP/1.1 server: binds a listener, accepts connections and hands each
// request to the Router. One coroutine per connection, keep-alive, bounded
// header and body sizes, an idle time limit per connection.
//
// Typical use from start-up:
//   auto router = vh::http::build_router(state);
//   auto server = vh::http::HttpServer::bind(ex, "0.0.0.0", port, router);
//   if (!server) { /* report server.error() */ }
//   auto served = co_await (*server)->serve();   // until stop()
//   // on SIGTERM, from any thread: (*server)->stop();
//   //   then optionally co_await (*server)->drain(std::chrono::seconds(5));
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "util/async.hpp"
#include "util/result.hpp"

namespace vh {
class AppState;
}

namespace vh::http {

struct Router;
std::shared_ptr<Router> build_router(std::shared_ptr<AppState> state);

struct HttpLimits {
    std::size_t header_limit = 16 * 1024;  // request line and headers
    std::size_t body_limit = 64 * 1024;
    std::chrono::milliseconds idle_timeout{60'000};  // waiting for or reading a request, writing
};

class HttpServer {
  public:
    // Opens, binds and listens on host:port (host a numeric IPv4 or IPv6
    // address). Error: message "Failed to bind HTTP server on host:port",
    // cause the system's reason.
    static Result<std::shared_ptr<HttpServer>> bind(Executor ex, const std::string& host,
                                                    std::uint16_t port,
                                                    std::shared_ptr<Router> router,
                                                    HttpLimits limits = {},
                                                    ExecutorPicker connections = {});
    ~HttpServer();

    // The bound port (useful with port 0).
    std::uint16_t port() const;

    // Accepts connections until stop(); each connection runs on the executor
    // `connections` picked at bind (by default a strand of its own). Transient accept errors (for
    // example too many open files) are logged and retried; the result is an error only when the
    // listener fails for good.
    Task<Result<void>> serve();

    // Stops accepting and asks every connection to finish: idle ones close at
    // once, busy ones after sending their current response. Thread-safe,
    // idempotent.
    void stop();

    // After stop(): waits until every connection has closed, or the limit has
    // passed, then cuts the rest.
    Task<void> drain(std::chrono::milliseconds limit);

    // Connections currently open (for tests and diagnostics).
    std::size_t connections() const;

    struct Impl;
    explicit HttpServer(std::shared_ptr<Impl> impl);

  private:
    std::shared_ptr<Impl> impl_;  // shared with the accept loop
};

}  // namespace vh::http
