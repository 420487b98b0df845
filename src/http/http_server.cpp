// The only translation unit that includes Beast: request parsing and the
// connection loop. Responses are serialised here by hand into one header
// buffer and written together with the body in a single gathered write.
#include "http/http_server.hpp"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <ctime>
#include <exception>
#include <mutex>
#include <unordered_set>

#include "http/router.hpp"
#include "logging/logging.hpp"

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

void serialize_head(std::string& head, const Response& res, bool keep_alive, bool http10) {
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
    head += std::to_string(res.body.size());
    head += "\r\nDate: ";
    head += http_date();
    head += "\r\n";
    if (!keep_alive)
        head += "Connection: close\r\n";
    else if (http10)
        head += "Connection: keep-alive\r\n";
    head += "\r\n";
}

// A connection as the server's registry sees it. Fields other than the
// executor are touched only on the connection's strand.
struct Connection {
    explicit Connection(Executor e) : ex(std::move(e)) {}
    Executor ex;
    beast::tcp_stream* stream = nullptr;
    bool idle = false;  // waiting for the start of a request
};

struct Shared {
    std::shared_ptr<Router> router;
    HttpLimits limits;
    std::atomic<bool> stopping{false};
    std::mutex m;
    std::unordered_set<std::shared_ptr<Connection>> connections;

    void add(const std::shared_ptr<Connection>& c) {
        std::lock_guard lk(m);
        connections.insert(c);
    }
    void remove(const std::shared_ptr<Connection>& c) {
        std::lock_guard lk(m);
        connections.erase(c);
    }
    std::size_t count() {
        std::lock_guard lk(m);
        return connections.size();
    }
    // Runs f(connection) on each connection's strand.
    template <class F>
    void for_each(F f) {
        std::lock_guard lk(m);
        for (const auto& c : connections) asio::post(c->ex, [c, f] { f(*c); });
    }
};

std::optional<std::string_view> first_header(const bhttp::request<bhttp::string_body>& req,
                                             std::string_view name) {
    for (const auto& field : req)
        if (beast::iequals(field.name_string(), name)) return field.value();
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

Task<void> run_connection(std::shared_ptr<Shared> sh, tcp::socket socket) {
    auto conn = std::make_shared<Connection>(socket.get_executor());
    beast::tcp_stream stream(std::move(socket));
    conn->stream = &stream;
    sh->add(conn);

    const HttpLimits& limits = sh->limits;
    beast::flat_buffer buffer(limits.header_limit + limits.body_limit + 4096);
    std::string head;
    head.reserve(256);

    try {
        while (!sh->stopping.load(std::memory_order_relaxed)) {
            bhttp::request_parser<bhttp::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
            parser.body_limit(limits.body_limit);

            conn->idle = true;
            stream.expires_after(limits.idle_timeout);
            auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
            conn->idle = false;
            if (!ec && !parser.is_done()) {
                if (auto expect = first_header(parser.get(), "Expect");
                    expect && beast::iequals(*expect, "100-continue")) {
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
                    serialize_head(head, res, false, false);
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

            const bool keep_alive =
                req.keep_alive() && !sh->stopping.load(std::memory_order_relaxed);
            serialize_head(head, res, keep_alive, req.version() == 10);
            const bool with_body = req.method() != bhttp::verb::head && !res.body.empty();
            stream.expires_after(limits.idle_timeout);
            error_code wec;
            if (with_body) {
                const std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                                                asio::buffer(res.body)};
                std::tie(wec, std::ignore) = co_await asio::async_write(stream, buffers, use_tuple);
            } else {
                std::tie(wec, std::ignore) =
                    co_await asio::async_write(stream, asio::buffer(head), use_tuple);
            }
            if (wec || !keep_alive) break;
        }
    } catch (const std::exception& e) {
        log::handlers().error("HTTP connection failed: {}", e.what());
    }

    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
    conn->stream = nullptr;
    sh->remove(conn);
}

bool transient_accept_error(const error_code& ec) {
    return ec != asio::error::bad_descriptor && ec != asio::error::invalid_argument &&
           ec != asio::error::operation_aborted;
}

}  // namespace

struct HttpServer::Impl {
    Impl(Executor e, std::shared_ptr<Router> router, HttpLimits limits)
        : ex(e), strand(asio::make_strand(e)), acceptor(strand) {
        shared = std::make_shared<Shared>();
        shared->router = std::move(router);
        shared->limits = limits;
    }
    Executor ex;
    asio::strand<Executor> strand;
    tcp::acceptor acceptor;
    std::shared_ptr<Shared> shared;
    std::uint16_t port = 0;
};

namespace {

Task<Result<void>> accept_loop(std::shared_ptr<HttpServer::Impl> impl) {
    auto& sh = impl->shared;
    asio::steady_timer backoff(impl->strand);
    while (true) {
        auto [ec, socket] =
            co_await impl->acceptor.async_accept(Executor(asio::make_strand(impl->ex)), use_tuple);
        if (sh->stopping.load()) co_return Result<void>{};
        if (ec) {
            if (!transient_accept_error(ec))
                co_return make_error("HTTP listener failed", ec.message());
            log::handlers().warn("HTTP accept failed: {}", ec.message());
            backoff.expires_after(std::chrono::milliseconds(100));
            co_await backoff.async_wait(use_tuple);
            continue;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto ex = socket.get_executor();
        asio::co_spawn(ex, run_connection(sh, std::move(socket)), asio::detached);
    }
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
    if (impl_) impl_->shared->stopping = true;
}

Result<std::shared_ptr<HttpServer>> HttpServer::bind(Executor ex, const std::string& host,
                                                     std::uint16_t port,
                                                     std::shared_ptr<Router> router,
                                                     HttpLimits limits) {
    const std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                              ":" + std::to_string(port);
    const auto fail = [&](const error_code& ec) {
        return make_error("Failed to bind HTTP server on " + where, ec.message());
    };
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) return fail(ec);
    auto impl = std::make_shared<Impl>(std::move(ex), std::move(router), limits);
    const tcp::endpoint endpoint(address, port);
    auto& a = impl->acceptor;
    a.open(endpoint.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(endpoint, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec);
    impl->port = a.local_endpoint(ec).port();
    return std::make_shared<HttpServer>(std::move(impl));
}

std::uint16_t HttpServer::port() const {
    return impl_->port;
}

Task<Result<void>> HttpServer::serve() {
    // The accept loop runs on the acceptor's strand so that stop() can close
    // the acceptor from any thread.
    co_return co_await asio::co_spawn(impl_->strand, accept_loop(impl_), asio::use_awaitable);
}

void HttpServer::stop() {
    auto impl = impl_;
    if (impl->shared->stopping.exchange(true)) return;
    asio::post(impl->strand, [impl] {
        error_code ignored;
        impl->acceptor.close(ignored);
    });
    impl->shared->for_each([](Connection& c) {
        if (c.stream && c.idle) c.stream->cancel();
    });
}

Task<void> HttpServer::drain(std::chrono::milliseconds limit) {
    stop();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (impl_->shared->count() > 0 && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(use_tuple);
    }
    impl_->shared->for_each([](Connection& c) {
        error_code ignored;
        if (c.stream) c.stream->socket().close(ignored);
    });
}

std::size_t HttpServer::connections() const {
    return impl_->shared->count();
}

}  // namespace vh::http
