/*
 * Turns a numeric host and port into a bound listener, pairs it with the handler its connections
 * run, and forwards the later calls to that listener, keeping no running state of its own.
 */
#include "net/server.hpp"

#include <boost/asio/ip/address.hpp>

namespace vh::net {

Result<std::shared_ptr<Server>> Server::bind(Executor ex, const std::string& host,
                                             std::uint16_t port, const std::string& failure_text,
                                             ListenerOptions options, Listener::Handler handler) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    // No name lookup happens, so a host such as localhost ends here. Host ::g with port 80 is
    // reported as [::g]:80.
    if (ec) {
        // Not an address: named as given, bracketed when it looks like IPv6.
        const std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                                  ":" + std::to_string(port);
        return make_error(failure_text + " " + where, ec.message());
    }
    const tcp::endpoint endpoint(address, port);
    auto listener = Listener::bind(std::move(ex), endpoint, std::move(options));
    if (!listener)
        return make_error(failure_text + " " + endpoint_text(endpoint), listener.error().message);
    return std::make_shared<Server>(std::move(listener).value(), std::move(handler));
}

Server::Server(std::shared_ptr<Listener> listener, Listener::Handler handler)
    : listener_(std::move(listener)), handler_(std::move(handler)) {}

std::uint16_t Server::port() const {
    // Asked of the listener, not remembered from bind(), where the port may have been 0.
    return listener_->local_endpoint().port();
}

Task<Result<void>> Server::serve() {
    // The listener takes its handler by value, so it gets a copy and handler_ stays intact.
    co_return co_await listener_->serve(handler_);
}

void Server::stop() {
    listener_->stop();
}

Task<void> Server::drain(std::chrono::milliseconds limit) {
    co_await listener_->drain(limit);
}

std::size_t Server::connections() const {
    return listener_->connections();
}

}  // namespace vh::net
