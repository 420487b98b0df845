// The emulator's request handling: the fuzz bytes are everything a client
// sends on one connection, served by the real handle_connection over one end
// of a socket pair while the other end writes the bytes, ends its half and
// reads the replies until the service closes. The state holds two
// discovered devices with fresh cache entries (the clock is pinned, so they
// never expire), two virtual UPS entries over a tag, and login credentials.
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common.hpp"
#include "nut_server/server.hpp"
#include "state/app_state.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using vh::fuzz::require;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Fixture {
    asio::io_context io;
    std::shared_ptr<vh::AppState> state;
    vh::nut_server::ConnectionSettings settings;

    Fixture() {
        vh::Settings cfg;
        cfg.nut_servers = {{.host = "127.0.0.1", .port = 1}};  // never reached: cache hits only
        state = std::make_shared<vh::AppState>(io.get_executor(), cfg, "0.1.42");
        const auto t0 = vh::Clock::now();
        state->now = [t0] { return t0; };
        auto fill = [](std::shared_ptr<vh::AppState> s,
                       vh::Clock::time_point at) -> vh::Task<void> {
            {
                auto d = co_await s->devices.write();
                *d = {{"ups1", 0}, {"ups2", 0}};
            }
            {
                auto t = co_await s->tags.write();
                *t = {{"ups1", {"ups1"}}, {"ups2", {"ups2"}}, {"rack", {"ups1", "ups2"}}};
            }
            auto c = co_await s->cache.write();
            (*c)["ups1"] = {std::make_shared<const vh::UpsVariables>(
                                vh::UpsVariables{{"battery.charge", "100"},
                                                 {"battery.runtime", "1800"},
                                                 {"ups.status", "OL"},
                                                 {"ups.load", "23"},
                                                 {"device.mfr", "Acme \"Power\" #1"}}),
                            at};
            (*c)["ups2"] = {std::make_shared<const vh::UpsVariables>(
                                vh::UpsVariables{{"battery.charge", "40"},
                                                 {"battery.runtime", "300"},
                                                 {"ups.status", "OB LB"},
                                                 {"input.voltage", "0.0"}}),
                            at};
        };
        auto done = asio::co_spawn(io, fill(state, t0), asio::use_future);
        io.run();
        io.restart();
        done.get();
        settings.virtual_ups = {{.name = "rack", .tag = "rack", .description = "Rack \"A\""},
                                {.name = "strict", .tag = "rack", .strict = true},
                                {.name = "ups1", .tag = "ups2"}};
        settings.username = "monuser";
        settings.password = "secret";
    }
};

vh::Task<void> serve(Fixture& f, tcp::socket& socket, bool& done) {
    auto r = co_await vh::nut_server::handle_connection(socket, "fuzz", f.state, f.settings);
    (void)r;
    boost::system::error_code ignored;
    socket.close(ignored);
    done = true;
}

vh::Task<void> send(asio::local::stream_protocol::socket& peer, std::string_view request) {
    co_await asio::async_write(peer, asio::buffer(request.data(), request.size()), kTuple);
    boost::system::error_code ignored;
    peer.shutdown(asio::socket_base::shutdown_send, ignored);
}

vh::Task<void> receive(asio::local::stream_protocol::socket& peer, bool& done) {
    char buf[4096];
    char last = '\n';
    for (;;) {
        auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), kTuple);
        if (n > 0) last = buf[n - 1];
        if (ec) break;
    }
    // Each reply leaves whole, so the stream never stops inside a line.
    require(last == '\n', "the replies end with a line feed");
    done = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vh::fuzz::silence_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture* f = new Fixture;  // lives for the whole run
    const std::string_view request(reinterpret_cast<const char*>(data), size);

    int fds[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socket pair");
    // handle_connection only reads and writes its socket, so the service end
    // of a local socket pair can stand in for an accepted TCP connection.
    tcp::socket service(f->io);
    service.assign(tcp::v4(), fds[0]);
    asio::local::stream_protocol::socket peer(f->io);
    peer.assign(asio::local::stream_protocol(), fds[1]);

    bool served = false, received = false;
    asio::co_spawn(f->io, serve(*f, service, served), asio::detached);
    asio::co_spawn(f->io, send(peer, request), asio::detached);
    asio::co_spawn(f->io, receive(peer, received), asio::detached);
    f->io.run();
    f->io.restart();
    require(served && received, "the connection ended");
    return 0;
}
