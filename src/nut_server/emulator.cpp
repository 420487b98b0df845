// The emulator's listener and the per-connection protocol loop.
#include <fmt/format.h>

#include <algorithm>
#include <array>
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
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "logging/logging.hpp"
#include "nut_server/connection_limit.hpp"
#include "nut_server/server.hpp"
#include "util/descriptor_limit.hpp"
#include "util/text.hpp"

namespace vh::nut_server {

namespace {
using boost::asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

// ---------------------------------------------------------------------------
// Stop handle

struct EmulatorControl::Impl {
    using Closer = std::function<void()>;
    std::mutex m;
    bool stopped = false;
    Closer close_listener;
    std::uint64_t next_id = 0;
    std::unordered_map<std::uint64_t, Closer> connections;
};

// The serving side's view of the stop handle.
struct EmulatorControlAccess {
    using Closer = EmulatorControl::Impl::Closer;

    // False when stop() already ran: the caller closes its listener itself.
    static bool set_listener(EmulatorControl* c, Closer closer) {
        if (!c) return true;
        auto& i = *c->impl_;
        std::lock_guard lk(i.m);
        if (i.stopped) return false;
        i.close_listener = std::move(closer);
        return true;
    }
    static void clear_listener(EmulatorControl* c) {
        if (!c) return;
        auto& i = *c->impl_;
        std::lock_guard lk(i.m);
        i.close_listener = nullptr;
    }
    // nullopt when stop() already ran: the connection is to be dropped.
    static std::optional<std::uint64_t> add_connection(EmulatorControl* c, Closer closer) {
        if (!c) return 0;
        auto& i = *c->impl_;
        std::lock_guard lk(i.m);
        if (i.stopped) return std::nullopt;
        auto id = ++i.next_id;
        i.connections.emplace(id, std::move(closer));
        return id;
    }
    static void remove_connection(EmulatorControl* c, std::uint64_t id) {
        if (!c) return;
        auto& i = *c->impl_;
        std::lock_guard lk(i.m);
        i.connections.erase(id);
    }
};

EmulatorControl::EmulatorControl() : impl_(std::make_shared<Impl>()) {}
EmulatorControl::~EmulatorControl() = default;

void EmulatorControl::stop() {
    Impl::Closer listener;
    std::unordered_map<std::uint64_t, Impl::Closer> conns;
    {
        std::lock_guard lk(impl_->m);
        if (impl_->stopped) return;
        impl_->stopped = true;
        listener = std::move(impl_->close_listener);
        conns = std::move(impl_->connections);
    }
    // The closers only post work to the owners' strands.
    if (listener) listener();
    for (auto& [id, close] : conns) close();
}

bool EmulatorControl::stop_requested() const {
    std::lock_guard lk(impl_->m);
    return impl_->stopped;
}

// ---------------------------------------------------------------------------
// Connection

namespace {

std::string endpoint_text(const tcp::endpoint& ep) {
    const auto addr = ep.address();
    if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
    return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Reads request lines: bytes up to a line feed, or up to the end of the
// stream. Pipelined requests stay buffered for the next call.
class LineReader {
  public:
    enum class Status { Line, End, Error };

    explicit LineReader(tcp::socket& s) : socket_(s) {}

    // On Line, `line` holds the bytes before the line feed.
    Task<Status> next(std::string& line, Error& error) {
        std::size_t scanned = 0;
        for (;;) {
            const std::string_view pending(buf_.data() + head_, buf_.size() - head_);
            if (auto lf = pending.find('\n', scanned); lf != std::string_view::npos) {
                if (lf > kMaxRequestLine) {
                    error = too_long();
                    co_return Status::Error;
                }
                line.assign(pending.substr(0, lf));
                head_ += lf + 1;
                co_return Status::Line;
            }
            if (pending.size() > kMaxRequestLine) {
                error = too_long();
                co_return Status::Error;
            }
            if (eof_) {
                if (pending.empty()) co_return Status::End;
                line.assign(pending);
                head_ = buf_.size();
                co_return Status::Line;
            }
            scanned = pending.size();
            // Drop consumed bytes before reading more, so the buffer stays
            // bounded by one request line plus one chunk. Reads go through a
            // small fixed chunk, so an idle connection keeps well under a
            // kilobyte; a plain read keeps the socket's reactor registration
            // as it is (waiting for readiness would re-arm it every request).
            buf_.erase(0, head_);
            head_ = 0;
            if (buf_.empty() && buf_.capacity() > kChunk) std::string().swap(buf_);
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk_), use_tuple);
            if (ec == asio::error::eof) {
                eof_ = true;
            } else if (ec) {
                error = make_error(ec.message());
                co_return Status::Error;
            } else {
                buf_.append(chunk_.data(), n);
            }
        }
    }

  private:
    static constexpr std::size_t kChunk = 512;
    static Error too_long() {
        return make_error(fmt::format("request line longer than {} bytes", kMaxRequestLine));
    }

    tcp::socket& socket_;
    std::array<char, kChunk> chunk_{};
    std::string buf_;
    std::size_t head_ = 0;
    bool eof_ = false;
};

class Connection {
  public:
    Connection(std::shared_ptr<AppState> state, ConnectionSettings settings)
        : state_(std::move(state)), s_(std::move(settings)) {
        auth_ =
            (s_.username || s_.password) ? AuthState::Unauthenticated : AuthState::Authenticated;
    }

    // Appends the reply to `out`; returns true when the connection is to end
    // after the reply has been sent.
    Task<bool> execute(const std::vector<std::string_view>& w, std::string& out) {
        const std::string_view cmd = w[0];
        if (cmd == "USERNAME") {
            on_username(w);
            out += "OK\n";
        } else if (cmd == "PASSWORD") {
            on_password(w);
            out += "OK\n";
        } else if (cmd == "VER") {
            out += kEmulatorVersionReply;
            out += '\n';
        } else if (cmd == "LOGOUT") {
            out += "OK Goodbye\n";
            co_return true;
        } else if (cmd == "STARTTLS") {
            out += "ERR FEATURE-NOT-SUPPORTED\n";
        } else if (cmd == "LIST") {
            if (!logged_in(out)) co_return false;
            if (w.size() < 2) {
                out += "ERR INVALID-ARGUMENT\n";
            } else if (w[1] == "UPS") {
                co_await list_ups(out);
            } else if (w[1] == "VAR") {
                if (w.size() < 3) {
                    out += "ERR INVALID-ARGUMENT\n";
                } else {
                    co_await list_var_reply(out, *state_, s_.virtual_ups, w[2]);
                }
            } else {
                out += "ERR CMD-NOT-SUPPORTED\n";
            }
        } else if (cmd == "GET") {
            if (!logged_in(out)) co_return false;
            if (w.size() < 4 || w[1] != "VAR") {
                out += "ERR INVALID-ARGUMENT\n";
            } else {
                co_await get_var_reply(out, *state_, s_.virtual_ups, w[2], w[3]);
            }
        } else if (cmd == "LISTVARS") {
            if (!logged_in(out)) co_return false;
            if (w.size() < 2) {
                out += "ERR INVALID-ARGUMENT\n";
            } else {
                co_await list_var_reply(out, *state_, s_.virtual_ups, w[1]);
            }
        } else if (cmd == "REQ") {
            if (!logged_in(out)) co_return false;
            const auto at = w.size() < 2 ? std::string_view::npos : w[1].find('@');
            if (at == std::string_view::npos || w[1].find('@', at + 1) != std::string_view::npos) {
                out += "ERR INVALID-ARGUMENT\n";
            } else {
                co_await get_var_reply(out, *state_, s_.virtual_ups, w[1].substr(at + 1),
                                       w[1].substr(0, at));
            }
        } else {
            out += "ERR CMD-NOT-SUPPORTED\n";
        }
        co_return false;
    }

  private:
    bool logged_in(std::string& out) {
        if (auth_ == AuthState::Authenticated) return true;
        out += "ERR ACCESS-DENIED\n";
        return false;
    }

    void on_username(const std::vector<std::string_view>& w) {
        if (!s_.username) return;
        if (w.size() >= 2 && constant_time_equals(w[1], *s_.username)) {
            auth_ = AuthState::UsernameAccepted;
        } else {
            auth_ = AuthState::Unauthenticated;
            log::nut_server().warn("NUT Auth Failed: Invalid Username");
        }
    }

    void on_password(const std::vector<std::string_view>& w) {
        if (!s_.password) return;
        if (auth_ != AuthState::UsernameAccepted) {
            auth_ = AuthState::Unauthenticated;
            return;
        }
        if (w.size() >= 2 && constant_time_equals(w[1], *s_.password)) {
            auth_ = AuthState::Authenticated;
            log::nut_server().info("NUT Client Authenticated");
        } else {
            auth_ = AuthState::Unauthenticated;
            log::nut_server().warn("NUT Auth Failed: Invalid Password");
        }
    }

    Task<void> list_ups(std::string& out) {
        out += "BEGIN LIST UPS\n";
        for (const auto& v : s_.virtual_ups) {
            out += "UPS ";
            out += v.name;
            out += " \"";
            append_quoted_value(out, v.description ? *v.description : "Virtual UPS");
            out += "\"\n";
        }
        {
            // The reply is only built from a copy; it is sent afterwards, so
            // a slow client never holds a lock of the state.
            const auto devices = co_await state_->device_names();
            for (const std::string& name : devices) {
                const bool shadowed =
                    std::any_of(s_.virtual_ups.begin(), s_.virtual_ups.end(),
                                [&](const VirtualUpsConfig& v) { return v.name == name; });
                if (shadowed) continue;
                out += "UPS ";
                out += name;
                out += " \"Real Device\"\n";
            }
        }
        out += "END LIST UPS\n";
    }

    std::shared_ptr<AppState> state_;
    ConnectionSettings s_;
    AuthState auth_;
};

}  // namespace

Task<Result<void>> handle_connection(tcp::socket& socket, std::string peer,
                                     std::shared_ptr<AppState> state, ConnectionSettings settings) {
    (void)peer;  // the caller logs with it; kept for symmetry with the listener
    Connection conn(std::move(state), std::move(settings));
    LineReader reader(socket);
    std::string raw;
    std::string out;
    auto& logger = log::nut_server();

    for (;;) {
        Error error;
        const auto status = co_await reader.next(raw, error);
        if (status == LineReader::Status::End) co_return Result<void>();
        if (status == LineReader::Status::Error) co_return error;
        if (!is_valid_utf8(raw)) co_return make_error("request line is not valid UTF-8");

        const std::string_view line = trim_unicode(raw);
        const auto words = split_unicode_whitespace(line);
        if (logger.should_log(spdlog::level::debug)) {
            // The password never reaches the log, whatever case it is sent in.
            if (!words.empty() && ascii_iequals(words[0], "PASSWORD")) {
                logger.debug("NUT Received: {} ****", words[0]);
            } else {
                logger.debug("NUT Received: {}", loggable(line));
            }
        }
        if (words.empty()) continue;

        out.clear();
        const bool done = co_await conn.execute(words, out);
        // Each reply leaves in one write: some clients parse a list only when
        // it arrives whole.
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), use_tuple);
        (void)n;
        if (ec) co_return make_error(ec.message());
        if (done) co_return Result<void>();
        // A long list reply must not stay allocated on an idle connection.
        if (out.capacity() > 16 * 1024) std::string().swap(out);
    }
}

// ---------------------------------------------------------------------------
// Listener

namespace {

// Turns a client away at the connection limit: the refusal line, then the
// end of the stream, without waiting for the client at all.
void refuse(tcp::socket& socket) {
    error_code ec;
    socket.non_blocking(true, ec);
    // One short line into a fresh socket's empty send buffer goes out whole.
    socket.write_some(asio::buffer(kConnectionRefusedReply), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // Discard what the client has sent already (typically its first command),
    // so that closing does not reset the connection before it reads the line.
    std::array<char, 512> sink{};
    for (int i = 0; i < 8 && !ec; ++i) socket.read_some(asio::buffer(sink), ec);
    socket.close(ec);
}

// `slot` holds the connection's place under the limit until the task ends.
Task<void> connection_task(std::shared_ptr<tcp::socket> socket, std::string peer,
                           std::shared_ptr<AppState> state, ConnectionSettings settings,
                           std::shared_ptr<EmulatorControl> control, ConnectionLimit::Slot slot) {
    (void)slot;
    auto* ctl = control.get();
    auto ex = socket->get_executor();
    std::weak_ptr<tcp::socket> weak = socket;
    auto id = EmulatorControlAccess::add_connection(ctl, [ex, weak] {
        asio::post(ex, [weak] {
            if (auto s = weak.lock()) {
                error_code ignored;
                s->shutdown(tcp::socket::shutdown_both, ignored);
                s->close(ignored);
            }
        });
    });
    if (!id) co_return;  // stopping: drop the client unanswered

    Result<void> result;
    try {
        result = co_await handle_connection(*socket, peer, std::move(state), std::move(settings));
    } catch (const std::exception& e) {
        result = make_error(e.what());
    }
    EmulatorControlAccess::remove_connection(ctl, *id);
    // A connection cut by stop() is not an error worth reporting.
    if (!result && !(ctl && ctl->stop_requested())) {
        log::nut_server().error("Error handling connection from {}: {}", peer,
                                result.error().message);
    }
}

}  // namespace

Task<void> serve_emulator(NutEmulatorConfig cfg, std::shared_ptr<AppState> state,
                          std::shared_ptr<EmulatorControl> control, tcp::endpoint endpoint,
                          ListeningCallback on_listening) {
    auto& logger = log::nut_server();
    const auto address = endpoint_text(endpoint);
    auto ex = co_await asio::this_coro::executor;
    // The acceptor lives on its own strand so that stop() can close it from
    // any thread.
    auto strand = asio::make_strand(ex);
    // Shared with the stop handle's closer, which may run after this frame.
    auto acceptor_ptr = std::make_shared<tcp::acceptor>(strand);
    auto& acceptor = *acceptor_ptr;

    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        logger.error("Failed to bind to {}: {}", address, ec.message());
        co_return;
    }
    if (on_listening) on_listening(acceptor.local_endpoint());

    const ConnectionSettings settings{cfg.virtual_ups, cfg.username, cfg.password};
    auto* ctl = control.get();

    // Every connection costs a descriptor; the cap keeps enough of them for
    // the HTTP side and the upstream connections whatever clients do here.
    const std::uint64_t fd_limit = descriptor_limit();
    const std::size_t cap = emulator_connection_cap(cfg.max_connections, fd_limit);
    if (cap < cfg.max_connections) {
        logger.warn(
            "NUT Emulator: max_connections {} does not fit the descriptor limit {}; "
            "accepting at most {} connections",
            cfg.max_connections, fd_limit, cap);
    }
    auto limit = std::make_shared<ConnectionLimit>(cap);
    RefusalLog refusals;

    auto accept_loop = [&]() -> Task<void> {
        asio::steady_timer pause(strand);
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(asio::make_strand(ex));
            tcp::endpoint peer_ep;
            auto [aec] = co_await acceptor.async_accept(*socket, peer_ep, use_tuple);
            if (!acceptor.is_open() || (ctl && ctl->stop_requested())) co_return;
            if (aec) {
                logger.error("Failed to accept connection: {}", aec.message());
                // Out of descriptors and similar errors persist for a while:
                // a short pause keeps the loop from spinning on them.
                pause.expires_after(std::chrono::milliseconds(50));
                co_await pause.async_wait(use_tuple);
                continue;
            }
            auto peer = endpoint_text(peer_ep);
            auto slot = ConnectionLimit::try_acquire(limit);
            const auto now = RefusalLog::Clock::now();
            if (!slot) {
                refuse(*socket);
                if (auto line = refusals.refused(now, peer, cap)) logger.warn("{}", *line);
                continue;
            }
            if (auto line = refusals.accepted(now, cap)) logger.warn("{}", *line);
            logger.debug("NUT Emulator: Accepted connection from {}", peer);
            error_code ignored;
            socket->set_option(tcp::no_delay(true), ignored);
            auto sock_ex = socket->get_executor();
            asio::co_spawn(
                sock_ex,
                connection_task(std::move(socket), std::move(peer), state, settings, control,
                                std::move(*slot)),
                asio::detached);
        }
    };

    // Run the accept loop on the acceptor's strand, where stop() closes it.
    co_await asio::co_spawn(
        strand,
        [&]() -> Task<void> {
            const bool registered =
                EmulatorControlAccess::set_listener(ctl, [acceptor_ptr, strand] {
                    asio::post(strand, [acceptor_ptr] {
                        error_code ignored;
                        acceptor_ptr->close(ignored);
                    });
                });
            if (!registered) co_return;
            co_await accept_loop();
        },
        asio::use_awaitable);
    EmulatorControlAccess::clear_listener(ctl);
}

Task<void> run_emulator(NutEmulatorConfig cfg, std::shared_ptr<AppState> state,
                        std::shared_ptr<EmulatorControl> control,
                        std::function<void()> on_listening) {
    const tcp::endpoint endpoint(asio::ip::address_v4::any(), cfg.port);
    log::nut_server().info("Starting NUT Emulator on {}", endpoint_text(endpoint));
    ListeningCallback listening;
    if (on_listening) listening = [cb = std::move(on_listening)](const tcp::endpoint&) { cb(); };
    co_await serve_emulator(std::move(cfg), std::move(state), std::move(control), endpoint,
                            std::move(listening));
}

}  // namespace vh::nut_server
