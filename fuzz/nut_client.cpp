// The NUT client's reply parsing, driven through the real NutClient: the
// fuzz bytes are everything the server sends on one connection. The client
// asks LIST VAR and then, where the state layer would keep the connection,
// LIST UPS on it, so a reply that ends its first list hands the rest to the
// second. The server side writes the bytes, ends its half of the stream and
// waits for the client to close, so a reply cut short must end in end of
// stream, never in a wait (checked).
//
// Each input gets its own io_context: destroying it also ends the client's
// connection watchdog, so nothing outlives the input (and leak checks stay
// exact). The listening socket is made once.
#include "nut_client/nut_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using vh::fuzz::require;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
};

Listener make_listener() {
    Listener l;
    l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    require(l.fd >= 0 && ::bind(l.fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
                ::listen(l.fd, 64) == 0 &&
                ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0,
            "loopback listener");
    l.port = ntohs(a.sin_port);
    return l;
}

vh::Task<void> serve(tcp::acceptor& acceptor, std::string_view reply, bool& done) {
    tcp::socket s(acceptor.get_executor());
    auto [ec] = co_await acceptor.async_accept(s, kTuple);
    if (!ec) {
        co_await asio::async_write(s, asio::buffer(reply.data(), reply.size()), kTuple);
        boost::system::error_code ignored;
        s.shutdown(tcp::socket::shutdown_send, ignored);
        char sink[512];
        for (;;) {  // the client's commands, until it closes
            auto [rec, n] = co_await s.async_read_some(asio::buffer(sink), kTuple);
            (void)n;
            if (rec) break;
        }
    }
    done = true;
}

vh::Task<void> client(std::uint16_t port, bool& done) {
    using namespace std::chrono_literals;
    auto ex = co_await asio::this_coro::executor;
    // The server side sends everything and ends its half without waiting for
    // the client, so no exchange may end in a time limit: one that does is a
    // read waiting for more than the stream holds. The limits are generous so
    // that a busy machine cannot trip them.
    vh::NutClient c(ex, "127.0.0.1", port, vh::NutClientTimeouts{10s, 2s});
    auto connected = co_await c.connect();
    require(connected.ok(), "client connects to the loopback listener");
    auto vars = co_await c.list_vars("ups1");
    // The state layer keeps a connection only after a complete exchange or an
    // ERR reply, and reconnects after any other failure; LIST UPS follows on
    // the same connection only in those cases, as it would in service.
    if (vars || vars.error().message.starts_with("NUT Error: ")) {
        auto names = co_await c.list_ups();
        if (names) {
            for (const auto& n : *names) require(!n.empty(), "listed names are not empty");
        }
    }
    require(c.time_limit_failures() == 0, "no exchange waits for its time limit");
    c.disconnect();
    done = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vh::fuzz::silence_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Listener listener = make_listener();
    const std::string_view reply(reinterpret_cast<const char*>(data), size);

    // The value decoder on its own, with the round trip through the encoder.
    (void)vh::nut_unescape(reply);
    const std::string quoted = "\"" + vh::nut_escape(reply) + "\"";
    require(vh::nut_unescape(quoted) == reply, "unescape(escape(x)) == x");

    asio::io_context io;
    tcp::acceptor acceptor(io);
    acceptor.assign(tcp::v4(), listener.fd);
    bool served = false, asked = false;
    asio::co_spawn(io, serve(acceptor, reply, served), asio::detached);
    asio::co_spawn(io, client(listener.port, asked), asio::detached);
    while (!(served && asked) && io.run_one() > 0) {
    }
    require(served && asked, "both sides finished");
    acceptor.release();
    return 0;
}
