// The only translation unit that includes Beast: request parsing and the
// connection loop. Responses are serialised here by hand into one header
// buffer and written together with the body (the response's own or a shared
// rendered one) in a single gathered write.
#include "http/http_server.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <ctime>
#include <exception>
#include <type_traits>

#include "http/router.hpp"
#include "logging/logging.hpp"
#include "net/listener.hpp"
#include "net/tls.hpp"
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
    if (res.allow_post) head += "Allow: POST\r\n";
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
    std::optional<HttpsOptions> https;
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

using Clock = std::chrono::steady_clock;

// The first read after a wait for the next request takes at most this much:
// the request head of an API client or a scraper usually arrives whole in
// it, and a connection waiting for its next request holds no more than this.
// A longer head is read on from there.
constexpr std::size_t kIdleReadSize = 256;

// The connection's socket and its time limit. Shared with the limit's timer
// handler, so that a limit expiring just as the connection ends finds both
// still there.
struct Wire {
    explicit Wire(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();  // max: no limit
    bool watching = false;                                  // a wait on `timer` is pending
};

// Waits on the timer until the deadline. A request normally ends long
// before its limit; the next limit is set by moving `deadline` only, and the
// timer, when it fires early, waits on for the rest. So a request costs no
// timer operation, and a connection has one wait pending at most.
void watch_deadline(std::shared_ptr<Wire> wire) {
    Wire& w = *wire;
    w.watching = true;
    w.timer.expires_at(w.deadline);
    w.timer.async_wait([wire = std::move(wire)](const error_code& ec) {
        if (ec == asio::error::operation_aborted) return;  // re-armed or stopped
        wire->watching = false;
        if (wire->deadline == Clock::time_point::max()) return;  // no limit now
        if (Clock::now() < wire->deadline) {
            watch_deadline(wire);  // the limit moved on meanwhile
            return;
        }
        // Over time: closing the socket fails the pending operation.
        error_code ignored;
        wire->socket.close(ignored);
    });
}

// What the connection does from now on must be done within `limit`,
// otherwise its socket is closed.
void set_time_limit(const std::shared_ptr<Wire>& wire, Clock::duration limit) {
    wire->deadline = Clock::now() + limit;
    if (!wire->watching || wire->timer.expiry() > wire->deadline) watch_deadline(wire);
}

void clear_time_limit(Wire& wire) {
    wire.deadline = Clock::time_point::max();
}

// Sends a streamed body: the head without a length, then each piece as the
// stream gives it, until it ends, the client leaves, a write takes longer
// than the idle limit or the server stops. The connection closes after it.
// While it waits for the next piece the connection counts as idle, so that
// stopping the server ends the stream at once.
template <class Stream>
Task<bool> send_stream(const std::shared_ptr<Wire>& wire, Stream& socket, const Response& res,
                       bool head_only, const HttpLimits& limits, net::Connection& conn) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: ";
    head += res.content_type;
    head += "\r\nCache-Control: no-store\r\nX-Accel-Buffering: no\r\nDate: ";
    head += http_date();
    head += "\r\nConnection: close\r\n\r\n";
    set_time_limit(wire, limits.idle_timeout);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), use_tuple);
    if (ec || head_only) co_return false;
    std::shared_ptr<BodyStream> stream = res.stream;
    conn.on_interrupt([w = wire.get(), stream] {
        stream->cancel();
        error_code ignored;
        w->socket.close(ignored);
    });
    while (!conn.stopping()) {
        clear_time_limit(*wire);
        conn.set_idle(true);
        auto piece = co_await stream->next();
        conn.set_idle(false);
        if (!piece || conn.stopping()) break;
        set_time_limit(wire, limits.idle_timeout);
        auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(*piece), use_tuple);
        if (wec) break;
    }
    stream->cancel();
    co_return false;
}

// Reads one request, whose first bytes may be in `buffer` already, and
// answers it. True when the connection stays open for the next one. The
// parser and the response live only as long as this call: a connection
// waiting for its next request does not keep them.
template <class Stream>
Task<bool> serve_request(const Shared& sh, const std::shared_ptr<Wire>& wire, Stream& socket,
                         beast::flat_buffer& buffer, net::Connection& conn) {
    const HttpLimits& limits = sh.limits;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.body_limit);
    std::string head;

    // The bytes read while waiting usually hold the whole head: parsed here,
    // it needs no further turn of the event loop (Beast's read would queue
    // its completion even when it had nothing left to read).
    error_code ec;
    std::size_t n = 0;
    if (buffer.size() > 0) buffer.consume(parser.put(buffer.data(), ec));
    if (ec == bhttp::error::need_more) ec = {};
    if (!ec && !parser.is_header_done())
        std::tie(ec, n) = co_await bhttp::async_read_header(socket, buffer, parser, use_tuple);
    conn.set_idle(false);
    if (!ec && !parser.is_done()) {
        if (auto expect = first_header(parser.get(), "Expect");
            expect && iequals_ascii(*expect, "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kContinue), use_tuple);
            if (wec) co_return false;
        }
        std::tie(ec, n) = co_await bhttp::async_read(socket, buffer, parser, use_tuple);
    }
    if (ec) {
        if (auto status = parse_error_status(ec)) {
            Response res;
            res.status = *status;
            serialize_head(head, res, ConnectionHeader::close);
            co_await asio::async_write(socket, asio::buffer(head), use_tuple);
        }
        co_return false;
    }
    clear_time_limit(*wire);

    const auto& req = parser.get();
    Request request{req.method_string(), req.target(), first_header(req, "X-API-Key"),
                    first_header(req, "Last-Event-ID"),
                    first_header(req, "X-Prometheus-Scrape-Timeout-Seconds")};
    Response res;
    try {
        res = co_await sh.router->handle(request);
    } catch (const std::exception& e) {
        log::handlers().error("{} {}: handler failed: {}", request.method, request.target,
                              e.what());
        res = Response{500, {}, {}, false};
    }

    if (res.stream)
        co_return co_await send_stream(wire, socket, res, req.method() == bhttp::verb::head, limits,
                                       conn);

    const bool keep_alive = req.keep_alive() && !conn.stopping();
    serialize_head(head, res, connection_header(keep_alive, req.version()));
    // A shared body is sent from its own buffer, never copied.
    const std::string_view body = res.body_text();
    const bool with_body = req.method() != bhttp::verb::head && !body.empty();
    const std::array<asio::const_buffer, 2> buffers{
        asio::buffer(head), with_body ? asio::buffer(body) : asio::const_buffer()};
    error_code wec;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
        if (auto rest = net::write_now(socket, buffers); asio::buffer_size(rest) > 0) {
            set_time_limit(wire, limits.idle_timeout);
            std::tie(wec, std::ignore) = co_await asio::async_write(socket, rest, use_tuple);
        }
    } else {
        // Encrypted records go through the stream's own write.
        set_time_limit(wire, limits.idle_timeout);
        std::tie(wec, std::ignore) = co_await asio::async_write(socket, buffers, use_tuple);
    }
    co_return !wec && keep_alive;
}

// Requests until the connection closes, over the plain socket or TLS.
template <class Stream>
Task<void> serve_requests(const Shared& sh, const std::shared_ptr<Wire>& wire, Stream& stream,
                          net::Connection& conn) {
    const HttpLimits& limits = sh.limits;
    beast::flat_buffer buffer(limits.header_limit + limits.body_limit + 4096);
    while (!conn.stopping()) {
        conn.set_idle(true);
        set_time_limit(wire, limits.idle_timeout);
        // Bytes of a pipelined request may be there already; otherwise
        // the wait holds only a small buffer (what a large request grew
        // it to was released after its answer).
        if (buffer.size() == 0) {
            auto [ec, n] =
                co_await stream.async_read_some(buffer.prepare(kIdleReadSize), use_tuple);
            if (ec) break;  // closed, reset, over time or interrupted: nobody to answer
            buffer.commit(n);
        }
        const bool keep_open = co_await serve_request(sh, wire, stream, buffer, conn);
        if (!keep_open) break;
        if (buffer.size() == 0 && buffer.capacity() > kIdleReadSize) buffer.shrink_to_fit();
    }
}

Task<void> serve_http_client(std::shared_ptr<const Shared> sh, tcp::socket socket,
                             net::Connection& conn) {
    auto wire = std::make_shared<Wire>(std::move(socket));
    net::prepare_write_now(wire->socket);
    conn.on_interrupt([w = wire.get()] {
        error_code ignored;
        w->socket.close(ignored);
    });

    try {
        if (sh->https) {
            // The context of the moment: a reload replaces it for later
            // connections, this one keeps it.
            const auto ctx = sh->https->context->current();
            net::TlsStream stream(wire->socket, *ctx);
            // The handshake waits on the client as a request does: at the
            // connection cap a client that stalls in it may be closed.
            conn.set_idle(true);
            error_code ignored;
            const auto peer = wire->socket.remote_endpoint(ignored);
            auto shaken = co_await net::handshake(stream, net::ssl::stream_base::server,
                                                  sh->https->handshake_timeout);
            if (shaken) {
                co_await serve_requests(*sh, wire, stream, conn);
            } else if (!conn.stopping()) {
                log::handlers().warn("TLS handshake with {} failed: {}", net::endpoint_text(peer),
                                     shaken.error().message);
            }
        } else {
            co_await serve_requests(*sh, wire, wire->socket, conn);
        }
    } catch (const std::exception& e) {
        log::handlers().error("HTTP connection failed: {}", e.what());
    }

    conn.on_interrupt({});
    clear_time_limit(*wire);
    wire->timer.cancel();
    error_code ignored;
    wire->socket.shutdown(tcp::socket::shutdown_send, ignored);
    wire->socket.close(ignored);
}

}  // namespace

Result<std::shared_ptr<net::Server>> bind_http_server(Executor ex, const std::string& host,
                                                      std::uint16_t port,
                                                      std::shared_ptr<Router> router,
                                                      HttpLimits limits, ExecutorPicker connections,
                                                      std::optional<HttpsOptions> https) {
    net::ListenerOptions options;
    options.logger = &log::handlers();
    options.accept_failure_level = spdlog::level::warn;
    options.accept_failure_text = "HTTP accept failed";
    options.connection_executor = std::move(connections);
    auto shared =
        std::make_shared<const Shared>(Shared{std::move(router), limits, std::move(https)});
    net::Listener::Handler handler = [shared](tcp::socket socket,
                                              net::Connection& conn) -> Task<void> {
        return serve_http_client(shared, std::move(socket), conn);
    };
    return net::Server::bind(std::move(ex), host, port, "Failed to bind HTTP server on",
                             std::move(options), std::move(handler));
}

}  // namespace vh::http
