// The only translation unit that includes Beast: request parsing and the
// connection loop. Responses are serialised here by hand into one header
// buffer and written together with the body (the response's own or a shared
// rendered one) in a single gathered write.
#include "http/http_server.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <ctime>
#include <exception>

#include "http/router.hpp"
#include "logging/logging.hpp"
#include "net/listener.hpp"
#include "net/write_now.hpp"
#include "util/ascii.hpp"

namespace vh::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string_view reason_phrase(unsigned status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Unknown";
    }
}

// "Tue, 15 Dec 2026 13:11:54 GMT", formatted at most once per second per thread.
std::string_view http_date() {
    thread_local std::time_t cached_second = -1;
    thread_local char buf[64];
    thread_local std::size_t len = 0;
    const std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached_second = now;
    }
    return {buf, len};
}

// What the response says about the connection: nothing (HTTP/1.1 keeps it by
// default), that it closes, or that it stays (HTTP/1.0 asked for it).
enum class ConnectionHeader { none, close, keep_alive };

ConnectionHeader connection_header(bool keep_alive, unsigned http_version) {
    if (!keep_alive) return ConnectionHeader::close;
    return http_version == 10 ? ConnectionHeader::keep_alive : ConnectionHeader::none;
}

void serialize_head(std::string& head, const Response& res, ConnectionHeader connection) {
    head.clear();
    head += "HTTP/1.1 ";
    head += std::to_string(res.status);
    head += ' ';
    head += reason_phrase(res.status);
    head += "\r\n";
    if (!res.content_type.empty()) {
        head += "Content-Type: ";
        head += res.content_type;
        head += "\r\n";
    }
    if (res.allow_get_head) head += "Allow: GET, HEAD\r\n";
    head += "Content-Length: ";
    head += std::to_string(res.body_text().size());
    head += "\r\nDate: ";
    head += http_date();
    head += "\r\n";
    if (connection == ConnectionHeader::close)
        head += "Connection: close\r\n";
    else if (connection == ConnectionHeader::keep_alive)
        head += "Connection: keep-alive\r\n";
    head += "\r\n";
}

struct Shared {
    std::shared_ptr<Router> router;
    HttpLimits limits;
};

std::optional<std::string_view> first_header(const bhttp::request<bhttp::string_body>& req,
                                             std::string_view name) {
    for (const auto& field : req)
        if (iequals_ascii(field.name_string(), name)) return field.value();
    return std::nullopt;
}

// The answer to a request that could not be parsed, or nothing when the
// connection should just be closed.
std::optional<unsigned> parse_error_status(const error_code& ec) {
    if (ec == bhttp::error::header_limit) return 431;
    if (ec == bhttp::error::body_limit) return 413;
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return {};
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) return 400;
    return {};  // timeout, reset, cancellation: nobody to answer
}

Task<void> run_connection(std::shared_ptr<const Shared> sh, tcp::socket socket,
                          net::Connection& conn) {
    beast::tcp_stream stream(std::move(socket));
    net::prepare_write_now(stream.socket());
    conn.on_interrupt([&stream] {
        error_code ignored;
        stream.socket().close(ignored);
    });

    const HttpLimits& limits = sh->limits;
    beast::flat_buffer buffer(limits.header_limit + limits.body_limit + 4096);
    std::string head;
    head.reserve(256);

    try {
        while (!conn.stopping()) {
            bhttp::request_parser<bhttp::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
            parser.body_limit(limits.body_limit);

            conn.set_idle(true);
            stream.expires_after(limits.idle_timeout);
            auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
            conn.set_idle(false);
            if (!ec && !parser.is_done()) {
                if (auto expect = first_header(parser.get(), "Expect");
                    expect && iequals_ascii(*expect, "100-continue")) {
                    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                    auto [wec, wn] =
                        co_await asio::async_write(stream, asio::buffer(kContinue), use_tuple);
                    if (wec) break;
                }
                std::tie(ec, n) = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
            }
            if (ec) {
                if (auto status = parse_error_status(ec)) {
                    Response res;
                    res.status = *status;
                    serialize_head(head, res, ConnectionHeader::close);
                    co_await asio::async_write(stream, asio::buffer(head), use_tuple);
                }
                break;
            }
            stream.expires_never();

            const auto& req = parser.get();
            Request request{req.method_string(), req.target(), first_header(req, "X-API-Key")};
            Response res;
            try {
                res = co_await sh->router->handle(request);
            } catch (const std::exception& e) {
                log::handlers().error("{} {}: handler failed: {}", request.method, request.target,
                                      e.what());
                res = Response{500, {}, {}, false};
            }

            const bool keep_alive = req.keep_alive() && !conn.stopping();
            serialize_head(head, res, connection_header(keep_alive, req.version()));
            // A shared body is sent from its own buffer, never copied.
            const std::string_view body = res.body_text();
            const bool with_body = req.method() != bhttp::verb::head && !body.empty();
            const std::array<asio::const_buffer, 2> buffers{
                asio::buffer(head), with_body ? asio::buffer(body) : asio::const_buffer()};
            error_code wec;
            if (auto rest = net::write_now(stream.socket(), buffers); asio::buffer_size(rest) > 0) {
                stream.expires_after(limits.idle_timeout);
                std::tie(wec, std::ignore) = co_await asio::async_write(stream, rest, use_tuple);
            }
            if (wec || !keep_alive) break;
        }
    } catch (const std::exception& e) {
        log::handlers().error("HTTP connection failed: {}", e.what());
    }

    conn.on_interrupt({});
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
}

}  // namespace

struct HttpServer::Impl {
    std::shared_ptr<net::Listener> listener;
    std::shared_ptr<const Shared> shared;
};

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

Result<std::shared_ptr<HttpServer>> HttpServer::bind(Executor ex, const std::string& host,
                                                     std::uint16_t port,
                                                     std::shared_ptr<Router> router,
                                                     HttpLimits limits,
                                                     ExecutorPicker connections) {
    const std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                              ":" + std::to_string(port);
    const std::string failed = "Failed to bind HTTP server on " + where;
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) return make_error(failed, ec.message());
    net::ListenerOptions options;
    options.logger = &log::handlers();
    options.accept_failure_level = spdlog::level::warn;
    options.accept_failure_text = "HTTP accept failed";
    options.connection_executor = std::move(connections);
    auto listener = net::Listener::bind(std::move(ex), tcp::endpoint(address, port), options);
    if (!listener) return make_error(failed, listener.error().message);
    auto impl = std::make_shared<Impl>();
    impl->listener = std::move(listener).value();
    impl->shared = std::make_shared<const Shared>(Shared{std::move(router), limits});
    return std::make_shared<HttpServer>(std::move(impl));
}

std::uint16_t HttpServer::port() const {
    return impl_->listener->local_endpoint().port();
}

Task<Result<void>> HttpServer::serve() {
    auto shared = impl_->shared;
    // Named, not a temporary: g++ 12 destroys a temporary that shares a
    // full expression with co_await twice.
    net::Listener::Handler handler = [shared](tcp::socket socket,
                                              net::Connection& conn) -> Task<void> {
        return run_connection(shared, std::move(socket), conn);
    };
    auto served = co_await impl_->listener->serve(std::move(handler));
    if (!served) co_return make_error("HTTP listener failed", served.error().message);
    co_return Result<void>{};
}

void HttpServer::stop() {
    impl_->listener->stop();
}

Task<void> HttpServer::drain(std::chrono::milliseconds limit) {
    co_await impl_->listener->drain(limit);
}

std::size_t HttpServer::connections() const {
    return impl_->listener->connections();
}

}  // namespace vh::http
