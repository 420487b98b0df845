#include "nut_client/nut_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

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
#include <atomic>
#include <climits>
#include <cstdint>
#include <string>

#include "logging/logging.hpp"
#include "util/text.hpp"

namespace vh {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 8192;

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

// A connection and its watchdog. Exchanges only note a deadline before each
// read or write (an atomic store, no timer syscall); the watchdog coroutine
// alone owns the timer and shuts the socket down once a deadline passes,
// which makes the pending operation fail. It keeps the connection object
// alive until it has seen `closed`, so it never touches a closed socket.
// The watchdog runs on its own strand, the only place its timer is touched.
struct NutClient::Conn {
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
        using Clock = std::chrono::steady_clock;
        while (!c->closed) {
            const auto now = Clock::now();
            const auto d = c->deadline.load(std::memory_order_relaxed);
            if (d != kNoDeadline && d <= now.time_since_epoch().count()) {
                c->timed_out = true;
                c->disarm();
                ::shutdown(c->sock.native_handle(), SHUT_RDWR);
            }
            c->watchdog_timer.expires_at(
                d == kNoDeadline || d <= now.time_since_epoch().count()
                    ? now + period
                    : Clock::time_point(Clock::duration(d)));
            co_await c->watchdog_timer.async_wait(kTuple);
        }
    }

    std::string buf;       // received bytes; unread data starts at head
    std::size_t head = 0;
    std::size_t scanned = 0;  // bytes after head already searched for '\n'
    bool eof = false;         // the server ended the stream; buf holds all that is left
    bool completed_exchange = false;
};

struct NutClient::LineRead {
    std::string text;  // trimmed
    bool eof = false;  // the stream ended before any byte of this line
    boost::system::error_code ec;
};

NutClient::NutClient(Executor ex, std::string host, std::uint16_t port, NutClientTimeouts timeouts)
    : ex_(std::move(ex)), host_(std::move(host)), port_(port), timeouts_(timeouts) {}

NutClient::~NutClient() { disconnect(); }

bool NutClient::is_connected() const { return conn_ != nullptr; }

Error NutClient::time_limit_failure(Error e) {
    unanswered_ = e;
    time_limit_failures_.fetch_add(1, std::memory_order_relaxed);
    return e;
}

void NutClient::disconnect() {
    if (conn_) Conn::retire(conn_);
    conn_.reset();
}

Task<Result<void>> NutClient::connect() {
    const std::string address = host_ + ":" + std::to_string(port_);
    log::nut_client().debug("Connecting to NUT server at {}", address);

    tcp::resolver resolver(ex_);
    tcp::socket sock(ex_);
    asio::steady_timer timer(ex_);
    timer.expires_after(timeouts_.connect);

    // The address is host, a colon and the port, split again at the last
    // colon, so an IPv6 literal resolves only when written in brackets.
    std::string host = host_;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);

    auto resolved = co_await (resolver.async_resolve(host, std::to_string(port_), kTuple) ||
                              timer.async_wait(kTuple));
    if (resolved.index() == 1)
        co_return time_limit_failure(
            make_error("Failed to connect to NUT server", "name resolution timed out"));
    auto [rec, endpoints] = std::get<0>(std::move(resolved));
    if (rec) co_return make_error("Failed to connect to NUT server", rec.message());

    auto connected =
        co_await (asio::async_connect(sock, endpoints, kTuple) || timer.async_wait(kTuple));
    if (connected.index() == 1)
        co_return time_limit_failure(
            make_error("Failed to connect to NUT server", "connect timed out"));
    if (auto ec = std::get<0>(std::get<0>(connected)); ec)
        co_return make_error("Failed to connect to NUT server", ec.message());

    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    if (conn_) Conn::retire(conn_);
    conn_ = std::make_shared<Conn>(std::move(sock));
    asio::co_spawn(conn_->strand, Conn::watch(conn_, timeouts_.read_line), asio::detached);
    stale_failure_ = false;
    co_return Result<void>{};
}

Task<Result<void>> NutClient::login(const std::optional<std::string>& username,
                                    const std::optional<std::string>& password) {
    if (!username) co_return Result<void>{};
    if (auto r = co_await send_command("USERNAME " + *username); !r) co_return r;
    auto reply = co_await read_line();
    if (!reply) co_return reply.take_error();
    if (!reply->starts_with("OK")) co_return make_error("Failed to set username: " + *reply);
    if (!password) co_return Result<void>{};
    if (auto r = co_await send_command("PASSWORD " + *password); !r) co_return r;
    reply = co_await read_line();
    if (!reply) co_return reply.take_error();
    if (!reply->starts_with("OK")) co_return make_error("Failed to set password: " + *reply);
    co_return Result<void>{};
}

Task<Result<void>> NutClient::send_command(std::string_view command) {
    if (!conn_) co_return make_error("Not connected");
    if (command.starts_with("PASSWORD ") || command == "PASSWORD")
        log::nut_client().debug("Sending command: PASSWORD ********");
    else
        log::nut_client().debug("Sending command: {}", command);

    Conn& c = *conn_;
    if (c.timed_out) {
        // A time limit has already shut this connection down, but the owner
        // kept it (a refresh cycle that gave up on the server). It is as good
        // as absent: say so, so that the owner reconnects instead of failing.
        stale_failure_ = true;
        co_return make_error("Not connected", "the connection was closed after a time-out");
    }
    std::string line;
    line.reserve(command.size() + 1);
    line.append(command);
    line.push_back('\n');
    c.arm(timeouts_.read_line);
    auto [ec, n] = co_await asio::async_write(c.sock, asio::buffer(line), kTuple);
    c.disarm();
    (void)n;
    if (c.timed_out) co_return time_limit_failure(make_error("Timed out writing to NUT server"));
    if (ec) {
        stale_failure_ = c.completed_exchange && is_stale_error(ec);
        co_return make_error(ec.message());
    }
    co_return Result<void>{};
}

Task<Result<NutClient::LineRead>> NutClient::read_line_raw() {
    if (!conn_) co_return make_error("Not connected");
    Conn& c = *conn_;
    // One time limit for the whole line, however the server splits it: a
    // server that trickles a byte now and then must not hold the reader (and
    // its owner's mutex) beyond the limit. The deadline stays armed across
    // the reads of one line and is dropped when the line is done.
    struct Armed {
        Conn* conn = nullptr;
        ~Armed() {
            if (conn) conn->disarm();
        }
    } armed;
    for (;;) {
        const auto nl = c.buf.find('\n', c.head + c.scanned);
        if (nl != std::string::npos) {
            unanswered_.reset();
            std::string_view raw(c.buf.data() + c.head, nl + 1 - c.head);
            if (!is_valid_utf8(raw)) co_return make_error("stream did not contain valid UTF-8");
            LineRead out{std::string(trim_unicode(raw)), false, {}};
            c.head = nl + 1;
            c.scanned = 0;
            if (c.head == c.buf.size()) {
                c.buf.clear();
                c.head = 0;
            }
            co_return out;
        }
        if (c.eof) {
            // Everything before the end of the stream has been handed out.
            // Another read would wait for a readiness event that never comes,
            // up to the time limit, instead of seeing the end again.
            co_return LineRead{{}, true, asio::error::eof};
        }
        c.scanned = c.buf.size() - c.head;
        if (c.scanned > kMaxReplyLine)
            co_return make_error("Reply line from NUT server exceeds " +
                                 std::to_string(kMaxReplyLine) + " bytes");
        if (c.head > 0) {  // keep the unread tail at the front
            c.buf.erase(0, c.head);
            c.head = 0;
        }
        const std::size_t old = c.buf.size();
        c.buf.resize(old + kReadChunk);
        if (!armed.conn) {
            c.arm(timeouts_.read_line);
            armed.conn = &c;
        }
        auto [ec, n] =
            co_await c.sock.async_read_some(asio::buffer(c.buf.data() + old, kReadChunk), kTuple);
        c.buf.resize(old + n);
        if (c.timed_out)
            co_return time_limit_failure(
                make_error("Timed out waiting for a reply from NUT server"));
        if (n > 0) quick_ack(c.sock);
        if (ec) {
            unanswered_.reset();
            if (ec == asio::error::eof) {
                c.eof = true;
                // End of stream: what is left is the last line; nothing left
                // reads as an empty line.
                std::string_view rest(c.buf.data() + c.head, c.buf.size() - c.head);
                if (!is_valid_utf8(rest))
                    co_return make_error("stream did not contain valid UTF-8");
                LineRead out{std::string(trim_unicode(rest)), rest.empty(), ec};
                c.buf.clear();
                c.head = c.scanned = 0;
                co_return out;
            }
            LineRead out{{}, false, ec};
            co_return out;
        }
    }
}

Task<Result<std::string>> NutClient::read_line() {
    auto r = co_await read_line_raw();
    if (!r) co_return r.take_error();
    if (r->ec && r->ec != asio::error::eof) co_return make_error(r->ec.message());
    co_return std::move(r->text);
}

// Reads the first reply line of an exchange, noting whether the connection
// turned out to be closed by the server before it could answer.
Task<Result<std::string>> NutClient::first_reply_line(bool& at_eof) {
    const bool reused = conn_ && conn_->completed_exchange;
    auto r = co_await read_line_raw();
    if (!r) co_return r.take_error();
    at_eof = r->eof;
    if (r->ec && r->ec != asio::error::eof) {
        stale_failure_ = reused && is_stale_error(r->ec);
        co_return make_error(r->ec.message());
    }
    if (r->eof) stale_failure_ = reused;
    co_return std::move(r->text);
}

Task<Result<std::vector<std::string>>> NutClient::list_ups() {
    stale_failure_ = false;
    if (auto s = co_await send_command("LIST UPS"); !s) co_return s.take_error();
    bool eof = false;
    auto first = co_await first_reply_line(eof);
    if (!first) co_return first.take_error();
    if (!first->starts_with("BEGIN LIST UPS"))
        co_return make_error("Unexpected response to LIST UPS: " + *first);

    std::vector<std::string> names;
    for (;;) {
        auto line = co_await read_line_raw();
        if (!line) co_return line.take_error();
        if (line->ec && line->ec != asio::error::eof) co_return make_error(line->ec.message());
        if (line->eof)
            co_return make_error("Unexpected response to LIST UPS: end of stream before END LIST UPS");
        const std::string& l = line->text;
        if (l.starts_with("END LIST UPS")) break;
        if (l.starts_with("UPS")) {
            auto words = split_unicode_whitespace(l);
            if (words.size() >= 2) names.emplace_back(words[1]);
        }
    }
    conn_->completed_exchange = true;
    co_return names;
}

Task<Result<UpsVariables>> NutClient::list_vars(std::string_view ups) {
    stale_failure_ = false;
    std::string cmd = "LIST VAR ";
    cmd.append(ups);
    if (auto s = co_await send_command(cmd); !s) co_return s.take_error();
    bool eof = false;
    auto first = co_await first_reply_line(eof);
    if (!first) co_return first.take_error();
    if (!first->starts_with("BEGIN LIST VAR")) {
        if (first->starts_with("ERR")) {
            conn_->completed_exchange = true;
            co_return make_error("NUT Error: " + *first);
        }
        co_return make_error("Unexpected response to LIST VAR: " + *first);
    }

    UpsVariables vars;
    for (;;) {
        auto line = co_await read_line_raw();
        if (!line) co_return line.take_error();
        if (line->ec && line->ec != asio::error::eof) co_return make_error(line->ec.message());
        if (line->eof)
            co_return make_error("Unexpected response to LIST VAR: end of stream before END LIST VAR");
        const std::string& l = line->text;
        if (l.starts_with("END LIST VAR")) break;
        if (l.size() < 3 || !l.starts_with("VAR")) continue;
        // "VAR <ups> <name> <value...>": split at single spaces into at most four fields.
        const auto s1 = l.find(' ');
        if (s1 == std::string::npos) continue;
        const auto s2 = l.find(' ', s1 + 1);
        if (s2 == std::string::npos) continue;
        const auto s3 = l.find(' ', s2 + 1);
        if (s3 == std::string::npos) continue;
        std::string name = l.substr(s2 + 1, s3 - s2 - 1);
        std::string_view field(l.data() + s3 + 1, l.size() - s3 - 1);
        vars.insert_or_assign(std::move(name), nut_unescape(field));
    }
    conn_->completed_exchange = true;
    co_return vars;
}

std::string nut_unescape(std::string_view field) {
    // A quoted value ends at the first quote that is not escaped; inside,
    // a backslash takes the next character literally (servers escape " and \).
    if (field.starts_with('"')) {
        std::string out;
        out.reserve(field.size());
        for (std::size_t i = 1; i < field.size(); ++i) {
            const char ch = field[i];
            if (ch == '\\' && i + 1 < field.size()) {
                out.push_back(field[++i]);
            } else if (ch == '"') {
                return out;
            } else {
                out.push_back(ch);
            }
        }
        return out;  // no closing quote: keep what there is
    }
    // Unquoted: only strip stray quote characters at the ends.
    while (!field.empty() && field.front() == '"') field.remove_prefix(1);
    while (!field.empty() && field.back() == '"') field.remove_suffix(1);
    return std::string(field);
}

std::string nut_escape(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    for (char ch : value) {
        if (ch == '"' || ch == '\\') out.push_back('\\');
        out.push_back(ch);
    }
    return out;
}

}  // namespace vh
