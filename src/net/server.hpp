#pragma once
// A bound listener with the handler its connections run: what the HTTP
// server and the NUT emulator both are to start-up, which binds, serves,
// stops and drains them alike.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/listener.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace vh::net {

class Server {
  public:
    // Opens, binds and listens on host:port (a numeric IPv4 or IPv6
    // address). Error: message "<failure_text> <host>:<port>" (an IPv6
    // address in brackets), cause the system's reason.
    static Result<std::shared_ptr<Server>> bind(Executor ex, const std::string& host,
                                                std::uint16_t port, const std::string& failure_text,
                                                ListenerOptions options, Listener::Handler handler);

    // The bound port (useful with port 0).
    std::uint16_t port() const;

    // Accepts connections until stop(), each running the handler. Transient
    // accept failures are logged and retried; the result is an error only
    // when the listener fails for good.
    Task<Result<void>> serve();

    // Stops accepting; idle connections close at once, busy ones after
    // their current reply. Thread-safe, idempotent.
    void stop();

    // After stop(): waits until every connection has closed, or the limit
    // has passed, then cuts the rest.
    Task<void> drain(std::chrono::milliseconds limit);

    // Connections currently open.
    std::size_t connections() const;

    Server(std::shared_ptr<Listener> listener, Listener::Handler handler);

  private:
    std::shared_ptr<Listener> listener_;
    Listener::Handler handler_;
};

}  // namespace vh::net
