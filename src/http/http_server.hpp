#pragma once
// The HTTP/1.1 server: binds a listener, accepts connections and hands each
// request to the Router. One coroutine per connection, keep-alive, bounded
// header and body sizes, an idle time limit per connection.
//
// Typical use from start-up:
//   auto router = vh::http::build_router(state);
//   auto server = vh::http::bind_http_server(ex, "0.0.0.0", port, router);
//   if (!server) { /* report server.error() */ }
//   auto served = co_await (*server)->serve();   // until stop()
//   // on SIGTERM, from any thread: (*server)->stop();
//   //   then optionally co_await (*server)->drain(std::chrono::seconds(5));
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/options.hpp"
#include "net/server.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace vh {
class AppState;
}

namespace vh::http {

struct Router;
std::shared_ptr<Router> build_router(std::shared_ptr<AppState> state);

// Binds the HTTP listener on host:port (host a numeric IPv4 or IPv6
// address), serving HTTPS with `https`; each connection runs on the executor
// `connections` picks (by default a strand of its own). Error: message
// "Failed to bind HTTP server on host:port", cause the system's reason.
Result<std::shared_ptr<net::Server>> bind_http_server(Executor ex, const std::string& host,
                                                      std::uint16_t port,
                                                      std::shared_ptr<Router> router,
                                                      HttpLimits limits = {},
                                                      ExecutorPicker connections = {},
                                                      std::optional<HttpsOptions> https = {});

}  // namespace vh::http
