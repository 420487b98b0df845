#pragma once
// One HTTP connection: reads requests, hands each to the Router and writes
// its answer, keep-alive, within the connection's time limit. Internal to the
// HTTP server and its tests.
//
// The coroutine is generic over the socket: the service runs it on TCP
// sockets (plain or TLS), the unit tests on Beast's in-memory test stream.
// The service instantiates it in http_server.cpp only, so that Beast's
// parser stays compiled in one translation unit of the service.
//
// Socket: an asynchronous read and write stream that beast::close_socket
// closes. Conn: net::Connection, or a test's stand-in with stopping(),
// set_idle(bool) and on_interrupt(function).
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "http/options.hpp"
#include "http/router.hpp"
#include "logging/logging.hpp"
#include "net/write_now.hpp"
#include "notify/message.hpp"
#include "util/ascii.hpp"
#include "util/async.hpp"

namespace vh::net {
class Connection;
}

namespace vh::http::connection {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// What every connection of one server shares.
struct Setup {
    std::shared_ptr<Router> router;
    HttpLimits limits;
    std::optional<HttpsOptions> https;
};

// What the response says about the connection: nothing (HTTP/1.1 keeps it by
// default), that it closes, or that it stays (HTTP/1.0 asked for it).
enum class ConnectionHeader { none, close, keep_alive };

ConnectionHeader connection_header(bool keep_alive, unsigned http_version);
// "Tue, 15 Dec 2026 13:11:54 GMT", formatted at most once per second per thread.
std::string_view http_date();
// The status line and headers of `res` into `head` (cleared first).
void serialize_head(std::string& head, const Response& res, ConnectionHeader connection);
std::optional<std::string_view> first_header(const bhttp::request<bhttp::string_body>& req,
                                             std::string_view name);
// The answer to a request that could not be parsed, or nothing when the
// connection should just be closed.
std::optional<unsigned> parse_error_status(const error_code& ec);

// The first read after a wait for the next request takes at most this much:
// the request head of an API client or a scraper usually arrives whole in
// it, and a connection waiting for its next request holds no more than this.
// A longer head is read on from there.
inline constexpr std::size_t kIdleReadSize = 256;

// The connection's socket and its time limit. Shared with the limit's timer
// handler, so that a limit expiring just as the connection ends finds both
// still there.
template <class Socket>
struct Wire {
    explicit Wire(Socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    Socket socket;
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();  // max: no limit
    bool watching = false;                                  // a wait on `timer` is pending
};

// Waits on the timer until the deadline. A request normally ends long
// before its limit; the next limit is set by moving `deadline` only, and the
// timer, when it fires early, waits on for the rest. So a request costs no
// timer operation, and a connection has one wait pending at most.
template <class Socket>
void watch_deadline(std::shared_ptr<Wire<Socket>> wire) {
    Wire<Socket>& w = *wire;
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
        beast::close_socket(wire->socket);
    });
}

// What the connection does from now on must be done within `limit`,
// otherwise its socket is closed.
template <class Socket>
void set_time_limit(const std::shared_ptr<Wire<Socket>>& wire, Clock::duration limit) {
    wire->deadline = Clock::now() + limit;
    if (!wire->watching || wire->timer.expiry() > wire->deadline) watch_deadline(wire);
}

template <class Socket>
void clear_time_limit(Wire<Socket>& wire) {
    wire.deadline = Clock::time_point::max();
}

// Sends a streamed body: the head without a length, then each piece as the
// stream gives it, until it ends, the client leaves, a write takes longer
// than the idle limit or the server stops. The connection closes after it.
// While it waits for the next piece the connection counts as idle, so that
// stopping the server ends the stream at once.
template <class Socket, class Stream, class Conn>
Task<bool> send_stream(const std::shared_ptr<Wire<Socket>>& wire, Stream& socket,
                       const Response& res, bool head_only, const HttpLimits& limits, Conn& conn) {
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
        beast::close_socket(w->socket);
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
template <class Socket, class Stream, class Conn>
Task<bool> serve_request(const Setup& setup, const std::shared_ptr<Wire<Socket>>& wire,
                         Stream& socket, beast::flat_buffer& buffer, Conn& conn) {
    const HttpLimits& limits = setup.limits;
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
    request.notification = req.find(notify::kNotificationHeader) != req.end();
    Response res;
    try {
        res = co_await setup.router->handle(request);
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
        // Encrypted records (and in-memory streams) go through the stream's
        // own write.
        set_time_limit(wire, limits.idle_timeout);
        std::tie(wec, std::ignore) = co_await asio::async_write(socket, buffers, use_tuple);
    }
    co_return !wec && keep_alive;
}

// Requests until the connection closes, over the plain socket or TLS.
template <class Socket, class Stream, class Conn>
Task<void> serve_requests(const Setup& setup, const std::shared_ptr<Wire<Socket>>& wire,
                          Stream& stream, Conn& conn) {
    const HttpLimits& limits = setup.limits;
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
        const bool keep_open = co_await serve_request(setup, wire, stream, buffer, conn);
        if (!keep_open) break;
        if (buffer.size() == 0 && buffer.capacity() > kIdleReadSize) buffer.shrink_to_fit();
    }
}

// TLS over a TCP connection: the handshake, then its requests (defined in
// http_server.cpp).
Task<void> serve_tls(const Setup& setup, const std::shared_ptr<Wire<tcp::socket>>& wire,
                     net::Connection& conn);

// The connection from its first byte until it closes: requests over the
// socket (over TLS on it when `setup.https` is set, TCP only), then the
// socket is shut down and closed.
template <class Socket, class Conn>
Task<void> serve_http_client(std::shared_ptr<const Setup> setup, Socket socket, Conn& conn) {
    constexpr bool tcp_socket = std::is_same_v<Socket, tcp::socket>;
    auto wire = std::make_shared<Wire<Socket>>(std::move(socket));
    if constexpr (tcp_socket) net::prepare_write_now(wire->socket);
    conn.on_interrupt([w = wire.get()] { beast::close_socket(w->socket); });

    try {
        if constexpr (tcp_socket && std::is_same_v<Conn, net::Connection>) {
            if (setup->https)
                co_await serve_tls(*setup, wire, conn);
            else
                co_await serve_requests(*setup, wire, wire->socket, conn);
        } else {
            co_await serve_requests(*setup, wire, wire->socket, conn);
        }
    } catch (const std::exception& e) {
        log::handlers().error("HTTP connection failed: {}", e.what());
    }

    conn.on_interrupt({});
    clear_time_limit(*wire);
    wire->timer.cancel();
    if constexpr (tcp_socket) {
        error_code ignored;
        wire->socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    beast::close_socket(wire->socket);
}

}  // namespace vh::http::connection
