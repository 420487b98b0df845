#include "upstream/session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <climits>
#include <string>
#include <tuple>

#include "logging/logging.hpp"
#include "net/write_now.hpp"

namespace vh::upstream {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 8192;
// Requests sent ahead of their replies: enough to keep the server busy, few
// enough that the replies waiting to be read stay small.
constexpr std::size_t kPipelineDepth = 32;

bool is_stale_error(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

// Upstream servers write list replies line by line without TCP_NODELAY; if
// we delay our ACK, their next small segment waits on Nagle for ~40 ms.
// Linux turns quick ACKs off again after a while, so re-arm after each read.
void quick_ack(tcp::socket& s) {
#ifdef TCP_QUICKACK
    int one = 1;
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#else
    (void)s;
#endif
}
}  // namespace

// A connection, its codec and its watchdog. Exchanges only note a deadline
// before each read or write (an atomic store, no timer syscall); the watchdog
// coroutine alone owns the timer and shuts the socket down once a deadline
// passes, which makes the pending operation fail. It keeps the connection
// object alive until it has seen `closed`, so it never touches a closed
// socket. The watchdog runs on its own strand, the only place its timer is
// touched.
struct Session::Conn {
    static constexpr std::int64_t kNoDeadline = INT64_MAX;

    explicit Conn(tcp::socket s)
        : sock(std::move(s)),
          strand(asio::make_strand(sock.get_executor())),
          watchdog_timer(strand) {}
    tcp::socket sock;
    asio::strand<Executor> strand;
    asio::steady_timer watchdog_timer;
    std::atomic<std::int64_t> deadline{kNoDeadline};  // steady_clock ticks
    std::atomic<bool> timed_out{false};
    std::atomic<bool> closed{false};
    ClientCodec codec;
    // Over the socket once STARTTLS succeeded; the watchdog still shuts the
    // socket itself down.
    std::unique_ptr<net::TlsStream> tls;
    // Set by receive() once a reply has been read: a stream that closes
    // before the next reply then means "dropped while idle".
    bool completed_exchange = false;

    void arm(std::chrono::milliseconds limit) {
        deadline.store((std::chrono::steady_clock::now() + limit).time_since_epoch().count(),
                       std::memory_order_relaxed);
    }
    void disarm() { deadline.store(kNoDeadline, std::memory_order_relaxed); }
    void close() {
        closed = true;
        ::shutdown(sock.native_handle(), SHUT_RDWR);
    }

    // Closes the connection and wakes its watchdog, which then lets go of it,
    // so the socket is released now and not when the watchdog's timer would
    // next fire (up to one read limit later). Otherwise a server that forces
    // reconnect after reconnect piles up one open descriptor per connection.
    static void retire(const std::shared_ptr<Conn>& c) {
        c->close();
        asio::post(c->strand, [c] { c->watchdog_timer.cancel(); });
    }

    // Wakes at least once per `period`, and no later than any deadline, as
    // long as every deadline is set at most `period` ahead.
    static Task<void> watch(std::shared_ptr<Conn> c, std::chrono::milliseconds period) {
        using SteadyClock = std::chrono::steady_clock;
        while (!c->closed) {
            const auto now = SteadyClock::now();
            const auto d = c->deadline.load(std::memory_order_relaxed);
            if (d != kNoDeadline && d <= now.time_since_epoch().count()) {
                c->timed_out = true;
                c->disarm();
                ::shutdown(c->sock.native_handle(), SHUT_RDWR);
            }
            c->watchdog_timer.expires_at(d == kNoDeadline || d <= now.time_since_epoch().count()
                                             ? now + period
                                             : SteadyClock::time_point(SteadyClock::duration(d)));
            co_await c->watchdog_timer.async_wait(kTuple);
        }
    }
};

Session::Session(Executor ex, ServerAddress address, Timeouts timeouts)
    : ex_(std::move(ex)), address_(std::move(address)), timeouts_(timeouts) {
    if (address_.tls.host.empty()) {
        // The name the certificate must carry: the configured host, without
        // the brackets of an IPv6 literal.
        std::string host = address_.host;
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        address_.tls.host = std::move(host);
    }
    // A pinned certificate is only checked over TLS: without it the
    // credentials would go in clear text to whoever answers.
    if (address_.tls.fingerprint) address_.starttls = StartTls::required;
}

Session::~Session() {
    disconnect();
}

Error Session::time_limit_failure(Error e) {
    unanswered_ = e;
    stalled_.store(true, std::memory_order_relaxed);
    last_time_limit_failure_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                   std::memory_order_relaxed);
    time_limit_failures_.fetch_add(1, std::memory_order_relaxed);
    return e;
}

void Session::answered() {
    unanswered_.reset();
    stalled_.store(false, std::memory_order_relaxed);
}

Task<Result<Session::Turn>> Session::take_turn() {
    const auto failures_before = time_limit_failures_.load(std::memory_order_relaxed);
    auto guard = co_await mutex_.lock();
    if (time_limit_failures_.load(std::memory_order_relaxed) != failures_before && unanswered_)
        co_return *unanswered_;
    co_return Turn(this, std::move(guard));
}

void Session::disconnect() {
    if (conn_) Conn::retire(conn_);
    conn_.reset();
    connected_.store(false, std::memory_order_relaxed);
}

Task<Result<void>> Session::connect() {
    const std::string address = address_.host + ":" + std::to_string(address_.port);
    log::nut_client().debug("Connecting to NUT server at {}", address);
    constexpr std::string_view kFailed = "Failed to connect to NUT server";

    tcp::resolver resolver(ex_);
    tcp::socket sock(ex_);
    asio::steady_timer timer(ex_);
    timer.expires_after(timeouts_.connect);

    // The address is host, a colon and the port, split again at the last
    // colon, so an IPv6 literal resolves only when written in brackets.
    std::string host = address_.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);

    auto resolved = co_await (resolver.async_resolve(host, std::to_string(address_.port), kTuple) ||
                              timer.async_wait(kTuple));
    if (resolved.index() == 1)
        co_return time_limit_failure(
            make_error(Errc::timed_out, std::string(kFailed), "name resolution timed out"));
    auto [rec, endpoints] = std::get<0>(std::move(resolved));
    if (rec) co_return make_error(Errc::connect_failed, std::string(kFailed), rec.message());

    auto connected =
        co_await (asio::async_connect(sock, endpoints, kTuple) || timer.async_wait(kTuple));
    if (connected.index() == 1)
        co_return time_limit_failure(
            make_error(Errc::timed_out, std::string(kFailed), "connect timed out"));
    if (auto ec = std::get<0>(std::get<0>(connected)); ec)
        co_return make_error(Errc::connect_failed, std::string(kFailed), ec.message());

    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    net::prepare_write_now(sock);
    if (conn_) Conn::retire(conn_);
    conn_ = std::make_shared<Conn>(std::move(sock));
    connected_.store(true, std::memory_order_relaxed);
    asio::co_spawn(conn_->strand, Conn::watch(conn_, timeouts_.exchange), asio::detached);
    co_return Result<void>{};
}

Task<Result<void>> Session::start_tls() {
    const std::string where = address_.host + ":" + std::to_string(address_.port);
    const bool required = address_.starttls == StartTls::required;
    auto refused = [&](std::string cause) -> Error {
        disconnect();
        return make_error(Errc::tls_failed,
                          "TLS with NUT server at " + where + " failed: " + cause);
    };
    if (!tls_context_) {
        auto ctx = net::make_client_context(address_.tls);
        if (!ctx) {
            disconnect();
            const auto& e = ctx.error();
            co_return make_error(Errc::tls_failed, e.message + ": " + e.cause.value_or(""));
        }
        tls_context_ = std::move(ctx).value();
    }
    auto r = co_await exchange([](ClientCodec& c) { return c.starttls(); });
    if (!r) {
        if (r.error().code == Errc::server_error) {
            if (required)
                co_return refused("the server does not offer STARTTLS (" + r.error().message + ")");
            log::nut_client().debug("NUT server at {} does not offer STARTTLS: going on without",
                                    where);
            co_return Result<void>{};
        }
        if (r.error().code == Errc::unexpected_reply) co_return refused(r.error().message);
        co_return r.take_error();
    }
    // Bytes sent after the server's OK and before the handshake would be
    // read as if they had come through TLS.
    if (conn_->codec.has_unread()) co_return refused("data after OK STARTTLS");
    conn_->tls = std::make_unique<net::TlsStream>(conn_->sock, *tls_context_);
    auto shaken = co_await net::handshake(*conn_->tls, net::ssl::stream_base::client,
                                          timeouts_.connect, &address_.tls);
    if (!shaken) co_return refused(shaken.error().message);
    log::nut_client().debug("TLS established with NUT server at {}", where);
    co_return Result<void>{};
}

Task<Result<void>> Session::login() {
    if (!address_.username) co_return Result<void>{};
    const std::string user = *address_.username;
    auto r = co_await exchange([&](ClientCodec& c) { return c.username(user); });
    if (!r) co_return r.take_error();
    if (!address_.password) co_return Result<void>{};
    const std::string password = *address_.password;
    r = co_await exchange([&](ClientCodec& c) { return c.password(password); });
    if (!r) co_return r.take_error();
    co_return Result<void>{};
}

Task<Result<void>> Session::ensure_connected() {
    if (conn_) co_return Result<void>{};
    if (auto r = co_await connect(); !r) co_return r;
    if (address_.starttls != StartTls::off) {
        if (auto r = co_await start_tls(); !r) co_return r;
    }
    co_return co_await login();
}

namespace {
void log_request(std::string_view request) {
    const std::string_view command(request.data(), request.size() - 1);
    if (command.starts_with("PASSWORD ") || command == "PASSWORD")
        log::nut_client().debug("Sending command: PASSWORD ********");
    else
        log::nut_client().debug("Sending command: {}", command);
}
}  // namespace

Task<Result<Reply>> Session::exchange(std::function<std::string(ClientCodec&)> start) {
    if (!conn_) co_return make_error(Errc::not_connected, "Not connected");
    const std::shared_ptr<Conn> keep = conn_;
    const std::string request = start(keep->codec);
    log_request(request);
    if (auto sent = co_await send(*keep, request); !sent) co_return sent.take_error();
    co_return co_await receive(*keep);
}

namespace {
// A reply (or an ERR in its place) has ended the exchange in step; the
// connection is reused.
bool in_step(const Error& e) {
    return e.code == Errc::server_error;
}
}  // namespace

Task<Result<void>> Session::send(Conn& c, std::string_view requests) {
    if (c.timed_out) {
        // A time limit has already shut this connection down, but the owner
        // kept it (a refresh cycle that gave up on the server). It is as good
        // as absent: say so, so that the owner reconnects instead of failing.
        c.codec.abandon();
        co_return make_error(Errc::not_connected, "Not connected",
                             "the connection was closed after a time-out");
    }
    boost::system::error_code wec;
    if (c.tls) {
        c.arm(timeouts_.exchange);
        std::tie(wec, std::ignore) =
            co_await asio::async_write(*c.tls, asio::buffer(requests), kTuple);
        c.disarm();
    } else if (auto rest = net::write_now(c.sock, asio::buffer(requests));
               asio::buffer_size(rest) > 0) {
        c.arm(timeouts_.exchange);
        std::tie(wec, std::ignore) = co_await asio::async_write(c.sock, rest, kTuple);
        c.disarm();
    }
    if (c.timed_out || wec) c.codec.abandon();  // none of the requests' replies will come
    if (c.timed_out)
        co_return time_limit_failure(
            make_error(Errc::timed_out, "Timed out writing to NUT server"));
    if (wec)
        co_return make_error(
            c.completed_exchange && is_stale_error(wec) ? Errc::connection_lost : Errc::io_error,
            wec.message());
    co_return Result<void>{};
}

Task<Result<Reply>> Session::receive(Conn& c) {
    // One time limit for the whole reply, however the server splits it and
    // however many lines it sends: a server that trickles lines or floods a
    // list cannot hold the exchange (and the queue behind it) any longer.
    struct Armed {
        Conn* conn;
        ~Armed() { conn->disarm(); }
    } armed{&c};
    c.arm(timeouts_.exchange);
    bool received = false;
    for (;;) {
        Step step = c.codec.step();
        if (step.status == Status::done) {
            answered();
            c.completed_exchange = true;
            co_return std::move(step.reply);
        }
        if (step.status == Status::failed) {
            answered();
            if (in_step(step.error)) c.completed_exchange = true;
            co_return std::move(step.error);
        }
        // More of this reply is due: acknowledge what came at once. A reply
        // that arrived whole needs no quick ACK: the next request carries it.
        if (received) quick_ack(c.sock);
        const auto room = asio::buffer(c.codec.prepare(kReadChunk), kReadChunk);
        boost::system::error_code ec;
        std::size_t n = 0;
        if (c.tls)
            std::tie(ec, n) = co_await c.tls->async_read_some(room, kTuple);
        else
            std::tie(ec, n) = co_await c.sock.async_read_some(room, kTuple);
        c.codec.commit(n);
        const bool nothing_of_this_reply = c.codec.awaiting_first_line();
        if (c.timed_out || (ec && ec != asio::error::eof)) c.codec.abandon();
        if (c.timed_out)
            co_return time_limit_failure(
                make_error(Errc::timed_out, "Timed out waiting for a reply from NUT server"));
        received = n > 0;
        if (ec == asio::error::eof) {
            c.codec.end_of_stream();
        } else if (ec) {
            answered();
            const bool dropped_while_idle =
                nothing_of_this_reply && c.completed_exchange && is_stale_error(ec);
            co_return make_error(dropped_while_idle ? Errc::connection_lost : Errc::io_error,
                                 ec.message());
        }
    }
}

Task<Result<void>> Session::Turn::ensure_connected() {
    return session_->ensure_connected();
}

Task<Result<void>> Session::Turn::reconnect() {
    session_->disconnect();
    return session_->ensure_connected();
}

void Session::Turn::disconnect() {
    session_->disconnect();
}

Task<Result<std::vector<std::string>>> Session::Turn::list_ups() {
    auto r = co_await session_->exchange([](ClientCodec& c) { return c.list_ups(); });
    if (!r) co_return r.take_error();
    co_return std::get<std::vector<std::string>>(std::move(r).value());
}

Task<Result<UpsVariables>> Session::Turn::list_vars(std::string_view ups) {
    const std::string name(ups);
    auto r = co_await session_->exchange([&](ClientCodec& c) { return c.list_var(name); });
    if (!r) co_return r.take_error();
    co_return std::get<UpsVariables>(std::move(r).value());
}

Task<Result<PassedReply>> Session::Turn::pass_on(std::string line) {
    auto r = co_await session_->exchange([&](ClientCodec& c) { return c.pass_on(line); });
    if (!r) co_return r.take_error();
    co_return std::get<PassedReply>(std::move(r).value());
}

Task<std::vector<Result<UpsVariables>>> Session::Turn::list_vars(
    const std::vector<std::string>& units) {
    std::vector<Result<UpsVariables>> results;
    results.reserve(units.size());
    std::string requests;
    for (std::size_t first = 0; first < units.size(); first += kPipelineDepth) {
        if (!session_->conn_) {
            results.push_back(make_error(Errc::not_connected, "Not connected"));
            co_return results;
        }
        const std::shared_ptr<Conn> keep = session_->conn_;
        Conn& c = *keep;
        const std::size_t last = std::min(units.size(), first + kPipelineDepth);
        // The batch's request lines leave in one write; the codec reads the
        // replies in the same order.
        requests.clear();
        for (std::size_t i = first; i < last; ++i) {
            const std::string line = c.codec.list_var(units[i]);
            log_request(line);
            requests += line;
        }
        if (auto sent = co_await session_->send(c, requests); !sent) {
            results.push_back(sent.take_error());
            co_return results;
        }
        for (std::size_t i = first; i < last; ++i) {
            // Replies still due after this one: the server may be holding
            // its next small segment until ours is acknowledged.
            if (i > first) quick_ack(c.sock);
            auto r = co_await session_->receive(c);
            if (!r) {
                Error e = r.take_error();
                const bool in_sync = in_step(e);
                results.push_back(std::move(e));
                if (in_sync) continue;
                // The replies still due cannot be told apart from what comes
                // after them: the connection is no longer usable.
                session_->disconnect();
                co_return results;
            }
            results.push_back(std::get<UpsVariables>(std::move(r).value()));
        }
    }
    co_return results;
}

}  // namespace vh::upstream
