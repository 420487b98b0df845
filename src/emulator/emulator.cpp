// The emulator's listener and the connection coroutine: it moves bytes
// between the socket and the protocol codec, and awaits the state for the
// lookups the codec asks for.
#include "emulator/emulator.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <utility>

#include "emulator/server.hpp"
#include "logging/logging.hpp"
#include "net/connection_limit.hpp"
#include "net/listener.hpp"
#include "net/write_now.hpp"
#include "util/descriptor_limit.hpp"

namespace vh::emulator {

namespace {
using boost::asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Reads go through a small fixed chunk, so an idle connection keeps well
// under a kilobyte; a plain read keeps the socket's reactor registration as
// it is (waiting for readiness would re-arm it every request).
constexpr std::size_t kChunk = 512;

// A long list reply must not stay allocated on an idle connection.
constexpr std::size_t kKeepReplyCapacity = 16 * 1024;

// What every connection needs from the emulator configuration.
struct ConnectionSettings {
    std::vector<VirtualUpsConfig> virtual_ups;
    Credentials credentials;
    // LIST VAR replies kept between requests (active mode only, else null).
    std::unique_ptr<ListVarMemo> list_var_replies;
};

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

// Serves one client until it closes the stream or sends LOGOUT (success),
// the listener stops, or an input/output or protocol error ends the
// connection (the error).
Task<Result<void>> serve_client(tcp::socket& socket, net::Connection& conn, AppState& state,
                                const ConnectionSettings& settings) {
    Session session(settings.credentials);
    RequestFramer framer;
    std::array<char, kChunk> chunk{};
    std::string out;
    auto& logger = log::nut_server();
    net::prepare_write_now(socket);

    for (;;) {
        std::string_view raw;
        switch (framer.next(raw)) {
            case RequestFramer::Status::end:
                co_return Result<void>();
            case RequestFramer::Status::too_long:
                co_return make_error(message(ProtocolError::line_too_long));
            case RequestFramer::Status::need_more: {
                if (conn.stopping()) co_return Result<void>();
                framer.shrink(kChunk);
                conn.set_idle(true);
                auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
                conn.set_idle(false);
                if (ec == asio::error::eof) {
                    framer.feed_end();
                } else if (ec) {
                    co_return make_error(ec.message());
                } else {
                    framer.feed({chunk.data(), n});
                }
                continue;
            }
            case RequestFramer::Status::line:
                break;
        }

        ProtocolError error{};
        const auto request = parse_request(raw, error);
        if (!request) co_return make_error(message(error));
        if (logger.should_log(spdlog::level::debug))
            logger.debug("NUT Received: {}", loggable_request(*request));
        if (request->words.empty()) continue;

        out.clear();
        const Step step = session.handle(request->words, out);
        log_auth(step.auth);
        // A kept LIST VAR reply is written from its shared buffer.
        std::shared_ptr<const std::string> shared_reply;
        if (step.lookup == Lookup::variables && settings.list_var_replies)
            shared_reply = co_await list_var_reply(state, settings.virtual_ups, step.ups,
                                                   *settings.list_var_replies);
        else if (step.lookup != Lookup::none)
            co_await append_lookup_reply(out, step, state, settings.virtual_ups);
        // Each reply leaves in one write when the socket takes it: some
        // clients parse a list only when it arrives whole.
        const auto reply = shared_reply ? asio::buffer(*shared_reply) : asio::buffer(out);
        if (auto rest = net::write_now(socket, reply); asio::buffer_size(rest) > 0) {
            auto [ec, n] = co_await asio::async_write(socket, rest, use_tuple);
            (void)n;
            if (ec) co_return make_error(ec.message());
        }
        if (step.close) co_return Result<void>();
        if (out.capacity() > kKeepReplyCapacity) std::string().swap(out);
    }
}

Task<void> run_client(tcp::socket socket, net::Connection& conn, std::shared_ptr<AppState> state,
                      std::shared_ptr<const ConnectionSettings> settings) {
    error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    const std::string peer = ec ? std::string("unknown") : net::endpoint_text(remote);
    auto& logger = log::nut_server();
    logger.debug("NUT Emulator: Accepted connection from {}", peer);
    conn.on_interrupt([&socket] {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    });

    Result<void> result;
    try {
        result = co_await serve_client(socket, conn, *state, *settings);
    } catch (const std::exception& e) {
        result = make_error(e.what());
    }
    conn.on_interrupt({});
    // A connection cut by stop() is not an error worth reporting.
    if (!result && !conn.stopping()) {
        logger.error("Error handling connection from {}: {}", peer, result.error().message);
    }
}

}  // namespace

struct EmulatorServer::Impl {
    std::shared_ptr<net::Listener> listener;
    std::shared_ptr<AppState> state;
    std::shared_ptr<const ConnectionSettings> settings;
};

EmulatorServer::EmulatorServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EmulatorServer::~EmulatorServer() = default;

Result<std::shared_ptr<EmulatorServer>> EmulatorServer::bind(Executor ex, const std::string& host,
                                                             std::uint16_t port,
                                                             NutEmulatorConfig cfg,
                                                             std::shared_ptr<AppState> state,
                                                             ExecutorPicker connections) {
    const std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                              ":" + std::to_string(port);
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) return make_error("Failed to bind to " + where, ec.message());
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
    options.refusal_reply = kConnectionRefusedReply;
    options.refusal_subject = "NUT Emulator";
    options.connection_executor = std::move(connections);
    auto listener = net::Listener::bind(std::move(ex), tcp::endpoint(address, port), options);
    if (!listener) return make_error("Failed to bind to " + where, listener.error().message);

    auto impl = std::make_unique<Impl>();
    impl->listener = std::move(listener).value();
    std::unique_ptr<ListVarMemo> list_var_replies;
    if (renders_once(*state)) list_var_replies = std::make_unique<ListVarMemo>();
    impl->state = std::move(state);
    impl->settings = std::make_shared<const ConnectionSettings>(
        ConnectionSettings{std::move(cfg.virtual_ups),
                           {std::move(cfg.username), std::move(cfg.password)},
                           std::move(list_var_replies)});
    return std::make_shared<EmulatorServer>(std::move(impl));
}

std::uint16_t EmulatorServer::port() const {
    return impl_->listener->local_endpoint().port();
}

Task<void> EmulatorServer::serve() {
    auto state = impl_->state;
    auto settings = impl_->settings;
    // Named, not a temporary: g++ 12 destroys a temporary that shares a
    // full expression with co_await twice.
    net::Listener::Handler handler = [state, settings](tcp::socket socket,
                                                       net::Connection& conn) -> Task<void> {
        return run_client(std::move(socket), conn, state, settings);
    };
    auto served = co_await impl_->listener->serve(std::move(handler));
    if (!served)
        log::nut_server().error("NUT Emulator listener failed: {}", served.error().message);
}

void EmulatorServer::stop() {
    impl_->listener->stop();
}

Task<void> EmulatorServer::drain(std::chrono::milliseconds limit) {
    co_await impl_->listener->drain(limit);
}

std::size_t EmulatorServer::connections() const {
    return impl_->listener->connections();
}

std::shared_ptr<EmulatorServer> start_emulator(Executor ex, NutEmulatorConfig cfg,
                                               std::shared_ptr<AppState> state,
                                               const std::string& host,
                                               ExecutorPicker connections) {
    const std::uint16_t port = cfg.port;
    auto& logger = log::nut_server();
    logger.info("Starting NUT Emulator on {}:{}", host, port);
    auto bound = EmulatorServer::bind(std::move(ex), host, port, std::move(cfg), std::move(state),
                                      std::move(connections));
    if (!bound) {
        logger.error("{}: {}", bound.error().message, bound.error().cause.value_or("unknown"));
        return nullptr;
    }
    return std::move(bound).value();
}

}  // namespace vh::emulator
