// The emulator's listener and the connection coroutine: it moves bytes
// between the socket and the protocol codec, and awaits the state for the
// lookups the codec asks for.
#include "emulator/emulator.hpp"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <utility>

#include "emulator/server.hpp"
#include "logging/logging.hpp"
#include "net/connection_limit.hpp"
#include "net/listener.hpp"
#include "net/tls.hpp"
#include "net/write_now.hpp"
#include "util/descriptor_limit.hpp"
#include "util/text.hpp"

namespace vh::emulator {

namespace {
using boost::asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Reads go through a small fixed chunk: a request line usually arrives whole
// in it, and a connection waiting for its next request holds no more than
// this. A plain read keeps the socket's reactor registration as it is
// (waiting for readiness would re-arm it every request); bytes beyond the
// chunk are read on at once.
constexpr std::size_t kChunk = 128;

// What every connection needs from the emulator configuration.
struct ConnectionSettings {
    std::vector<VirtualUpsConfig> virtual_ups;
    std::shared_ptr<const Accounts> accounts;
    // LIST VAR replies kept between requests (active mode only, else null).
    std::unique_ptr<ListVarMemo> list_var_replies;
    // STARTTLS: the certificate (null: not offered) and the policy.
    std::shared_ptr<net::TlsServerContext> tls;
    TlsPolicy tls_policy;
    std::chrono::milliseconds handshake_timeout{kTlsHandshakeTimeoutDefaultMs};
    // Logins and forced-shutdown latches, shared by every connection.
    std::unique_ptr<UpsmonRegistry> upsmon;
    // STARTTLS that failed, logged at most once per interval with a count.
    std::shared_ptr<net::HandshakeFailures> handshake_failures =
        std::make_shared<net::HandshakeFailures>("NUT Emulator");

    Entries entries() const { return {virtual_ups, *upsmon}; }
};

// TLS over the client's socket once STARTTLS has succeeded.
struct Link {
    std::shared_ptr<asio::ssl::context> context;  // the certificate this connection uses
    std::unique_ptr<net::TlsStream> tls;
};

// Writes a whole reply over TLS.
Task<Result<void>> send_tls(net::TlsStream& tls, asio::const_buffer bytes) {
    auto [ec, n] = co_await asio::async_write(tls, bytes, use_tuple);
    (void)n;
    if (ec) co_return make_error(ec.message());
    co_return Result<void>{};
}

void log_auth(AuthEvent event) {
    switch (event) {
        case AuthEvent::none:
            break;
        case AuthEvent::username_rejected:
            log::nut_server().warn("NUT Auth Failed: Invalid Username");
            break;
        case AuthEvent::password_rejected:
            log::nut_server().warn("NUT Auth Failed: Invalid Password");
            break;
        case AuthEvent::authenticated:
            log::nut_server().info("NUT Client Authenticated");
            break;
    }
}

// The answer to one lookup while it is being made and written.
struct Answer {
    std::string text;
    // A kept LIST VAR reply, written from its shared buffer instead of `text`.
    std::shared_ptr<const std::string> shared;

    asio::const_buffer bytes() const { return shared ? asio::buffer(*shared) : asio::buffer(text); }
};

// Answers a lookup as far as it can without waiting: most lookups, cache
// hits included, are answered here without a coroutine frame of their own.
// False when the state has to be awaited (answer_lookup).
bool answer_at_once(const Query& query, AppState& state, const ConnectionSettings& settings,
                    Answer& answer) {
    if (query.lookup == Lookup::handshake) return false;
    if (query.lookup == Lookup::variables && settings.list_var_replies) {
        answer.shared =
            kept_list_var_reply(state, settings.entries(), query.ups, *settings.list_var_replies);
        return answer.shared != nullptr;
    }
    return append_lookup_reply_now(answer.text, query, state, settings.entries());
}

// LOGIN, PRIMARY, FSD or GET NUMLOGINS once the UPS's existence is known; a
// granted FSD is logged with who set it.
Task<void> answer_handshake(const Query& query, ServerCodec& codec, AppState& state,
                            const ConnectionSettings& settings, const std::string& peer,
                            Answer& answer) {
    const bool exists = co_await ups_exists(state, settings.entries(), query.ups);
    const bool granted =
        codec.complete_handshake(query, exists, *settings.upsmon, answer.text, state.now());
    if (query.handshake == Handshake::fsd && granted) {
        const EmulatorUser* user = codec.commands().user();
        log::nut_server().warn("NUT Emulator: forced shutdown (FSD) set on {} by {} from {}",
                               query.ups, user ? loggable(user->name) : std::string("?"), peer);
    }
}

// The lookup answer_at_once could not finish. Its frame exists only while
// the lookup waits, so a connection waiting for its next request keeps none
// of it.
Task<void> answer_lookup(const Query& query, AppState& state, const ConnectionSettings& settings,
                         Answer& answer) {
    if (query.lookup == Lookup::variables && settings.list_var_replies)
        answer.shared = co_await list_var_reply(state, settings.entries(), query.ups,
                                                *settings.list_var_replies);
    else
        co_await append_lookup_reply(answer.text, query, state, settings.entries());
}

// Writes what write_now left of a reply.
Task<Result<void>> send_rest(tcp::socket& socket,
                             boost::beast::buffers_suffix<asio::const_buffer> rest) {
    auto [ec, n] = co_await asio::async_write(socket, rest, use_tuple);
    (void)n;
    if (ec) co_return make_error(ec.message());
    co_return Result<void>{};
}

// Serves one client until it closes the stream or sends LOGOUT, the
// listener stops, or an input/output error ends the connection (logged,
// unless the listener cut it). The codec decides every reply; this
// loop only moves bytes and answers the lookups the codec asks for.
Task<void> serve_client(tcp::socket socket, net::Connection& conn, std::shared_ptr<AppState> state,
                        std::shared_ptr<const ConnectionSettings> settings) {
    using Kind = ServerCodec::Event::Kind;
    error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    const std::string peer = ec ? std::string("unknown") : net::endpoint_text(remote);
    auto& logger = log::nut_server();
    logger.debug("NUT Emulator: Accepted connection from {}", peer);
    net::prepare_write_now(socket);
    conn.on_interrupt([&socket] {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    });

    Result<void> result;
    try {
        ServerCodec codec(settings->accounts, settings->tls_policy);
        if (!ec) codec.set_client_address(remote.address().to_string());
        TrackedCommands tracked;
        Link link;
        std::array<char, kChunk> chunk{};
        std::string_view received;
        auto input = ServerCodec::Input::more;
        for (bool open = true; open;) {
            const auto event = codec.feed(std::exchange(received, {}), input);
            if (event.request && logger.should_log(spdlog::level::debug))
                logger.debug("NUT Received: {}", loggable_request(*event.request));
            log_auth(event.auth);
            switch (event.kind) {
                case Kind::need_more: {
                    if (conn.stopping()) {
                        open = false;
                        break;
                    }
                    codec.shrink(kChunk);
                    conn.set_idle(true);
                    error_code rec;
                    std::size_t n = 0;
                    if (link.tls)
                        std::tie(rec, n) =
                            co_await link.tls->async_read_some(asio::buffer(chunk), use_tuple);
                    else
                        std::tie(rec, n) =
                            co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
                    conn.set_idle(false);
                    if (rec == asio::error::eof) {
                        input = ServerCodec::Input::end;
                    } else if (rec) {
                        result = make_error(rec.message());
                        open = false;
                    } else {
                        received = {chunk.data(), n};
                    }
                    break;
                }
                case Kind::start_tls: {
                    // Still plain: the handshake starts after this line.
                    if (auto rest = net::write_now(socket, asio::buffer(event.reply));
                        asio::buffer_size(rest) > 0)
                        result = co_await send_rest(socket, rest);
                    if (!result) {
                        open = false;
                        break;
                    }
                    // The context of the moment: a reload replaces it for
                    // later connections, this one keeps it.
                    link.context = settings->tls->current();
                    link.tls = std::make_unique<net::TlsStream>(socket, *link.context);
                    // The handshake waits on the client as a request does.
                    conn.set_idle(true);
                    auto shaken = co_await net::handshake(*link.tls, net::ssl::stream_base::server,
                                                          settings->handshake_timeout);
                    conn.set_idle(false);
                    auto& failures = *settings->handshake_failures;
                    if (!shaken) {
                        if (!conn.stopping()) {
                            if (auto line = failures.failed(peer, shaken.error().message))
                                logger.warn("{}", *line);
                        }
                        open = false;
                    } else if (auto line = failures.succeeded()) {
                        logger.warn("{}", *line);
                    }
                    break;
                }
                case Kind::reply:
                case Kind::close:
                case Kind::lookup: {
                    // Such bytes would be read as if they had come through
                    // TLS; the client is told nothing, the log is.
                    if (event.broke_starttls) {
                        if (auto line = settings->handshake_failures->failed(
                                peer, "bytes sent behind STARTTLS before the handshake"))
                            logger.warn("{}", *line);
                    }
                    Answer answer;
                    auto bytes = asio::buffer(event.reply);
                    if (event.kind == Kind::lookup) {
                        if (event.query.lookup == Lookup::handshake)
                            co_await answer_handshake(event.query, codec, *state, *settings, peer,
                                                      answer);
                        else if (event.query.lookup == Lookup::command)
                            co_await append_command_reply(answer.text, event.query,
                                                          codec.commands(), *state,
                                                          settings->entries(), tracked, peer);
                        else if (!answer_at_once(event.query, *state, *settings, answer))
                            co_await answer_lookup(event.query, *state, *settings, answer);
                        bytes = answer.bytes();
                    }
                    // Each reply leaves in one write when the socket takes
                    // it: some clients parse a list only when it arrives whole.
                    if (link.tls)
                        result = co_await send_tls(*link.tls, bytes);
                    else if (auto rest = net::write_now(socket, bytes); asio::buffer_size(rest) > 0)
                        result = co_await send_rest(socket, rest);
                    open = result && event.kind != Kind::close;
                    // A client that completes requests, or has logged in,
                    // keeps its place when the connection table is full.
                    if (open) {
                        conn.request_done();
                        if (codec.commands().logged_in() || codec.commands().login().held())
                            conn.protect();
                    }
                    break;
                }
            }
        }
    } catch (const std::exception& e) {
        result = make_error(e.what());
    }
    conn.on_interrupt({});
    // A connection cut by stop() is not an error worth reporting.
    if (!result && !conn.stopping()) {
        logger.error("Error handling connection from {}: {}", peer, result.error().message);
    }
}

// How often the FSD latches are checked while any is set: a latch lets go
// within this of its hold time, whether or not anyone reads the entry.
constexpr std::chrono::seconds kFsdCheckEvery{1};

// Checks the FSD latches every kFsdCheckEvery while any is set, then ends;
// the next latch set starts it again. `ticking` says one runs. It also ends
// with the emulator (its settings gone).
Task<void> release_latches(std::weak_ptr<const ConnectionSettings> weak_settings,
                           std::weak_ptr<AppState> weak_state,
                           std::shared_ptr<std::atomic<bool>> ticking) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(kFsdCheckEvery);
        co_await timer.async_wait(use_tuple);
        auto settings = weak_settings.lock();
        auto state = weak_state.lock();
        if (!settings || !state) co_return;
        try {
            co_await check_fsd_latches(*state, settings->entries());
        } catch (const std::exception& e) {
            log::nut_server().error("NUT Emulator: checking the FSD latches failed: {}", e.what());
        }
        if (settings->upsmon->any_fsd()) continue;
        ticking->store(false);
        // A latch set meanwhile saw this timer still running and started none.
        if (!settings->upsmon->any_fsd() || ticking->exchange(true)) co_return;
    }
}

std::int64_t wall_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Logs a latch's release, records both ends in the state (for /api/health,
// the status page and the history) and keeps the timer going while any
// latch is set. Runs under the registry's lock.
UpsmonRegistry::FsdListener fsd_listener(Executor ex,
                                         std::weak_ptr<const ConnectionSettings> weak_settings,
                                         std::weak_ptr<AppState> weak_state) {
    auto ticking = std::make_shared<std::atomic<bool>>(false);
    return [ex = std::move(ex), weak_settings = std::move(weak_settings),
            weak_state = std::move(weak_state),
            ticking = std::move(ticking)](std::string_view ups, const FsdOrigin* origin) {
        auto settings = weak_settings.lock();
        auto state = weak_state.lock();
        if (!settings || !state) return;
        if (!origin) {
            const std::string why =
                "every unit back on line power for " + std::to_string(kFsdHold.count()) + " s";
            log::nut_server().info("NUT Emulator: forced shutdown (FSD) of {} released: {}", ups,
                                   why);
            state->note_fsd_released(ups, why);
            return;
        }
        FsdLatch latch{std::string(ups), std::nullopt, origin->user, origin->address,
                       wall_clock_ms()};
        for (const auto& v : settings->virtual_ups)
            if (v.name == ups) {
                latch.tag = v.tag;
                break;
            }
        state->note_fsd_set(std::move(latch));
        if (!ticking->exchange(true))
            asio::co_spawn(ex, release_latches(weak_settings, weak_state, ticking), asio::detached);
    };
}

}  // namespace

Result<std::shared_ptr<net::Server>> bind_emulator(Executor ex, const std::string& host,
                                                   std::uint16_t port, NutEmulatorConfig cfg,
                                                   std::shared_ptr<AppState> state,
                                                   ExecutorPicker connections,
                                                   std::shared_ptr<net::TlsServerContext> tls) {
    net::ListenerOptions options;
    options.logger = &log::nut_server();
    options.accept_failure_level = spdlog::level::err;
    options.accept_failure_text = "Failed to accept connection";
    // Every connection costs a descriptor; the cap keeps enough of them for
    // the HTTP side and the upstream connections whatever clients do here.
    const std::uint64_t fd_limit = descriptor_limit();
    options.max_connections = net::connection_cap(cfg.max_connections, fd_limit);
    if (options.max_connections < cfg.max_connections) {
        log::nut_server().warn(
            "NUT Emulator: max_connections {} does not fit the descriptor limit {}; "
            "accepting at most {} connections",
            cfg.max_connections, fd_limit, options.max_connections);
    }
    options.max_per_source =
        net::source_share(cfg.max_connections_per_address, options.max_connections);
    options.refusal_reply = kConnectionRefusedReply;
    options.refusal_subject = "NUT Emulator";
    options.connection_executor = std::move(connections);

    std::unique_ptr<ListVarMemo> list_var_replies;
    // A kept reply lasts no longer than a client may be served a value.
    if (renders_once(*state))
        list_var_replies =
            std::make_unique<ListVarMemo>(RenderMemoLimits{}, state->client_max_age());
    TlsPolicy policy;
    std::chrono::milliseconds handshake_timeout{kTlsHandshakeTimeoutDefaultMs};
    if (cfg.tls && tls) {
        policy = TlsPolicy{true, cfg.tls->require_for_login};
        handshake_timeout = std::chrono::milliseconds(cfg.tls->handshake_timeout_ms);
    }
    auto accounts = std::make_shared<const Accounts>(
        Credentials{std::move(cfg.username), std::move(cfg.password), std::move(cfg.users)});
    auto registry = std::make_unique<UpsmonRegistry>();
    // Clients logged in here are counted at the units' servers too.
    registry->set_login_listener(
        [weak = std::weak_ptr<AppState>(state)](std::string_view ups, std::size_t logins) {
            if (auto s = weak.lock()) s->note_logins(ups, logins);
        });
    auto settings = std::make_shared<const ConnectionSettings>(ConnectionSettings{
        std::move(cfg.virtual_ups), std::move(accounts), std::move(list_var_replies),
        policy.offered ? std::move(tls) : nullptr, policy, handshake_timeout, std::move(registry)});
    settings->upsmon->set_fsd_listener(fsd_listener(ex, settings, state));
    net::Listener::Handler handler = [state = std::move(state), settings](
                                         tcp::socket socket, net::Connection& conn) -> Task<void> {
        return serve_client(std::move(socket), conn, state, settings);
    };
    return net::Server::bind(std::move(ex), host, port, "Failed to bind to", std::move(options),
                             std::move(handler));
}

std::shared_ptr<net::Server> start_emulator(Executor ex, NutEmulatorConfig cfg,
                                            std::shared_ptr<AppState> state,
                                            const std::string& host, ExecutorPicker connections,
                                            std::shared_ptr<net::TlsServerContext> tls) {
    const std::uint16_t port = cfg.port;
    auto& logger = log::nut_server();
    logger.info("Starting NUT Emulator on {}:{}", host, port);
    auto bound = bind_emulator(std::move(ex), host, port, std::move(cfg), std::move(state),
                               std::move(connections), std::move(tls));
    if (!bound) {
        logger.error("{}: {}", bound.error().message, bound.error().cause.value_or("unknown"));
        return nullptr;
    }
    return std::move(bound).value();
}

}  // namespace vh::emulator
