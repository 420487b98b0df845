// The HTTP server's life cycle: binding, serving, and stopping with idle and
// busy connections. Clients are plain blocking sockets on 127.0.0.1. What a
// connection does with the bytes it reads is tested over an in-memory stream
// in connection_test.cpp.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "http/http_server.hpp"
#include "http/router.hpp"
#include "support/fake_nut_server.hpp"

using namespace vh;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

namespace {

struct Client {
    asio::io_context io;
    tcp::socket sock{io};
    std::string buf;

    explicit Client(std::uint16_t port) {
        sock.connect({asio::ip::make_address("127.0.0.1"), port});
    }
    void send(const std::string& s) { asio::write(sock, asio::buffer(s)); }
    // Reads what arrives into `buf`, waiting at most until `deadline`:
    // "" while the connection is open, else why it ended ("closed", the
    // error, "time-out"). A test waiting on the server fails rather than hangs.
    std::string read_more(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{sock.native_handle(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
            return "time-out";
        char chunk[4096];
        const ssize_t n = ::recv(sock.native_handle(), chunk, sizeof chunk, 0);
        if (n == 0) return "closed";
        if (n < 0) return std::strerror(errno);
        buf.append(chunk, static_cast<std::size_t>(n));
        return "";
    }
    // One response with a Content-Length body (head + body), read for at
    // most 10 s.
    std::string response() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            if (const auto head = buf.find("\r\n\r\n"); head != std::string::npos) {
                std::size_t len = 0;
                if (auto p = buf.find("Content-Length: "); p != std::string::npos && p < head)
                    len = std::stoul(buf.substr(p + 16));
                if (buf.size() >= head + 4 + len) {
                    std::string out = buf.substr(0, head + 4 + len);
                    buf.erase(0, head + 4 + len);
                    return out;
                }
            }
            if (auto ended = read_more(deadline); !ended.empty())
                return "(no whole response: " + ended + ") " + buf;
        }
    }
    // Everything until the server closes the connection, read for at most
    // `limit`.
    std::string rest(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string ended;
        while ((ended = read_more(deadline)).empty()) {
        }
        std::string out;
        out.swap(buf);
        return ended == "closed" ? out : "(" + ended + ") " + out;
    }
};

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Settings s;
        s.server.mode = "active";
        // Answers only once the test releases it, so a lookup can be held busy.
        upstream.script = [this](int, const std::string& line) {
            while (!released) std::this_thread::sleep_for(5ms);
            return upstream.answer(line);
        };
        upstream.devices = {{"ups1", {{"ups.status", "OL"}}}};
        s.nut_servers = {{"127.0.0.1", upstream.port()}};
        state = std::make_shared<AppState>(io.get_executor(), std::move(s), "0.1.42");
        auto bound =
            http::bind_http_server(io.get_executor(), "127.0.0.1", 0, http::build_router(state));
        ASSERT_TRUE(bound.ok()) << bound.error().message;
        server = std::move(bound).value();
        served = asio::co_spawn(io, server->serve(), asio::use_future);
        runner = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        released = true;
        if (server) server->stop();
        work.reset();
        // An upstream connection's watchdog keeps the runtime busy for as
        // long as the connection is open.
        io.stop();
        if (runner.joinable()) runner.join();
    }

    std::atomic<bool> released{false};
    vh::test::FakeNutServer upstream;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::shared_ptr<AppState> state;
    std::shared_ptr<net::Server> server;
    std::future<Result<void>> served;
    std::thread runner;
};

}  // namespace

TEST_F(ServerTest, BindFailureNamesAddressAndCause) {
    auto again = http::bind_http_server(io.get_executor(), "127.0.0.1", server->port(),
                                        http::build_router(state));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message,
              "Failed to bind HTTP server on 127.0.0.1:" + std::to_string(server->port()));
    ASSERT_TRUE(again.error().cause);
    EXPECT_FALSE(again.error().cause->empty());

    auto bad = http::bind_http_server(io.get_executor(), "not-an-address", 1, nullptr);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "Failed to bind HTTP server on not-an-address:1");
}

TEST_F(ServerTest, StopClosesIdleAndFinishesBusyConnections) {
    Client idle(server->port());
    idle.send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_NE(idle.response().find("\r\n\r\npong"), std::string::npos);

    // A live lookup whose upstream holds its answer until released.
    asio::co_spawn(io, state->replace_inventory({{"ups1", 0}}, {}), asio::use_future).get();
    Client busy(server->port());
    busy.send("GET /api/ups/ups1?refresh=true HTTP/1.1\r\nHost: t\r\n\r\n");
    for (int i = 0; i < 500 && upstream.count("LIST VAR ups1") == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(upstream.count("LIST VAR ups1"), 1);

    server->stop();
    ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(served.get().ok());
    EXPECT_EQ(idle.rest(10s), "");  // the idle keep-alive connection is closed
    EXPECT_THROW(Client{server->port()}, boost::system::system_error);  // no longer accepting

    // The closed idle connection leaves the registry just after its socket
    // closes; the busy one is still being served.
    for (int i = 0; i < 200 && server->connections() > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server->connections(), 1u);
    released = true;
    const std::string res = busy.response();
    EXPECT_EQ(res.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(res.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(res.find("\"_cached\":false"), std::string::npos) << res;
    EXPECT_EQ(busy.rest(10s), "");

    auto drained = asio::co_spawn(io, server->drain(2s), asio::use_future);
    ASSERT_EQ(drained.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(server->connections(), 0u);
}
