// The upstream session against a scripted server: what the codec cannot show
// alone (login on the wire, connecting, time limits, the queue of requests,
// sockets given back). Reply parsing is tested in codec_test.cpp.
#include "upstream/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>

#include "support/fake_nut_server.hpp"
#include "support/run_task.hpp"

using namespace vh;
using namespace vh::upstream;
using vh::test::FakeNutServer;
using vh::test::run_task;
using namespace std::chrono_literals;

namespace {

// Runs `body` with a turn of `s`; the turn ends with the task.
template <class T, class F>
T with_turn(boost::asio::io_context& io, Session& s, F body) {
    return run_task(io, [](Session& s, F body) -> Task<T> {
        auto turn = co_await s.take_turn();
        if (!turn) co_return turn.take_error();
        co_return co_await body(*turn);
    }(s, std::move(body)));
}

struct ClientFixture : ::testing::Test {
    boost::asio::io_context io;
    FakeNutServer server;
    std::unique_ptr<Session> session;

    void make_session(Timeouts t = {}, std::optional<std::string> user = {},
                      std::optional<std::string> pass = {}) {
        session = std::make_unique<Session>(
            io.get_executor(), ServerAddress{"127.0.0.1", server.port(), user, pass}, t);
        auto r = with_turn<Result<void>>(io, *session,
                                         [](Session::Turn& t) { return t.ensure_connected(); });
        ASSERT_TRUE(r.ok()) << r.error().message;
    }
    // LIST VAR for several units in one turn (a failed turn: no results).
    std::vector<Result<UpsVariables>> list_vars(std::vector<std::string> units) {
        return run_task(
            io,
            [](Session& s,
               std::vector<std::string> units) -> Task<std::vector<Result<UpsVariables>>> {
                auto turn = co_await s.take_turn();
                if (!turn) co_return std::vector<Result<UpsVariables>>{};
                co_return co_await turn->list_vars(units);
            }(*session, std::move(units)));
    }
    Result<UpsVariables> list_vars(const std::string& ups) {
        return with_turn<Result<UpsVariables>>(
            io, *session, [ups](Session::Turn& t) { return t.list_vars(ups); });
    }
    // Script: every request gets `reply`.
    void reply_with(std::string reply) {
        server.script = [reply](int, const std::string&) { return FakeNutServer::Reply{reply}; };
    }
};

}  // namespace

TEST_F(ClientFixture, LoginExchanges) {
    struct Row {
        std::optional<std::string> user, pass;
        const char* reply;
        std::string error;  // empty: success
        std::vector<std::string> sent;
    } rows[] = {
        {"mon", "secret", "OK\n", "", {"USERNAME mon", "PASSWORD secret"}},
        {"mon", std::nullopt, "OK more text\n", "", {"USERNAME mon"}},
        {std::nullopt, "secret", "OK\n", "", {}},
        {"mon",
         "x",
         "ERR ACCESS-DENIED\n",
         "Failed to set username: ERR ACCESS-DENIED",
         {"USERNAME mon"}},
    };
    for (const auto& row : rows) {
        FakeNutServer fresh;
        fresh.script = [reply = std::string(row.reply)](int, const std::string&) {
            return FakeNutServer::Reply{reply};
        };
        Session s(io.get_executor(), ServerAddress{"127.0.0.1", fresh.port(), row.user, row.pass});
        auto r =
            with_turn<Result<void>>(io, s, [](Session::Turn& t) { return t.ensure_connected(); });
        EXPECT_EQ(r.ok() ? "" : r.error().message, row.error);
        if (!r.ok()) {
            EXPECT_EQ(r.error().code, Errc::login_rejected);
        }
        // A rejected login leaves the connection open.
        EXPECT_TRUE(s.connected());
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (fresh.received().size() < row.sent.size() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(fresh.received(), row.sent);
    }
}

TEST_F(ClientFixture, NotConnectedTouchesNoNetwork) {
    Session s(io.get_executor(), ServerAddress{"127.0.0.1", server.port()});
    EXPECT_FALSE(s.connected());
    auto r = with_turn<Result<std::vector<std::string>>>(
        io, s, [](Session::Turn& t) { return t.list_ups(); });
    EXPECT_EQ(r.error().message, "Not connected");
    EXPECT_EQ(r.error().code, Errc::not_connected);
    auto v =
        with_turn<Result<UpsVariables>>(io, s, [](Session::Turn& t) { return t.list_vars("x"); });
    EXPECT_EQ(v.error().message, "Not connected");
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(ClientFixture, ConnectFailureKeepsSessionDisconnected) {
    std::uint16_t dead = server.port();
    server.stop();
    Session s(io.get_executor(), ServerAddress{"127.0.0.1", dead});
    auto r = with_turn<Result<void>>(io, s, [](Session::Turn& t) { return t.ensure_connected(); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Failed to connect to NUT server");
    EXPECT_EQ(r.error().code, Errc::connect_failed);
    EXPECT_TRUE(r.error().cause.has_value());
    EXPECT_FALSE(s.connected());
}

TEST_F(ClientFixture, StalledServerTimesOut) {
    server.script = [](int, const std::string&) {
        return FakeNutServer::Reply{"BEGIN LIST VAR u\n", false, true};
    };
    make_session({1000ms, 200ms});
    const auto t0 = std::chrono::steady_clock::now();
    auto r = list_vars("u");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, Errc::timed_out);
    EXPECT_EQ(r.error().message, "Timed out waiting for a reply from NUT server");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// A request queued behind one that ran into the time limit fails with the
// same error without asking the server again.
TEST_F(ClientFixture, QueuedRequestsShareATimeLimitFailure) {
    server.script = [](int, const std::string&) {
        return FakeNutServer::Reply{"BEGIN LIST VAR u\n", false, true};
    };
    make_session({1000ms, 200ms});
    std::optional<Result<UpsVariables>> first, second;
    auto ask = [](Session& s, std::optional<Result<UpsVariables>>& out) -> Task<void> {
        auto turn = co_await s.take_turn();
        if (!turn) {
            out.emplace(turn.take_error());
            co_return;
        }
        out.emplace(co_await turn->list_vars("u"));
    };
    boost::asio::co_spawn(io, ask(*session, first), boost::asio::detached);
    boost::asio::co_spawn(io, ask(*session, second), boost::asio::detached);
    // The connection's watchdog keeps the runtime busy: run until both answered.
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(first && second) && std::chrono::steady_clock::now() < deadline) io.run_one_for(100ms);
    ASSERT_TRUE(first && second);
    const auto &a = *first, &b = *second;
    ASSERT_FALSE(a.ok());
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(a.error().code, Errc::timed_out);
    EXPECT_EQ(b.error().code, Errc::timed_out);
    EXPECT_EQ(b.error().message, a.error().message);
    EXPECT_EQ(server.received().size(), 1u);  // only the first asked
}

// A server that closed the idle connection: the next exchange fails with a
// code that says a fresh connection is worth a try.
TEST_F(ClientFixture, ConnectionDroppedWhileIdleIsWorthReconnecting) {
    server.script = [](int, const std::string&) {
        return FakeNutServer::Reply{"BEGIN LIST VAR u\nEND LIST VAR u\n", true};
    };
    make_session();
    ASSERT_TRUE(list_vars("u").ok());
    auto r = list_vars("u");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(worth_reconnecting(r.error().code)) << r.error().message;
}

TEST_F(ClientFixture, EndlessLineFailsInsteadOfGrowing) {
    server.script = [](int, const std::string&) {
        return FakeNutServer::Reply{"BEGIN LIST VAR u\n" + std::string(kMaxReplyLine + 10000, 'x')};
    };
    make_session();
    auto r = list_vars("u");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, Errc::line_too_long);
}

// A dropped connection gives its descriptor back at once, not when its time
// limit watchdog next wakes (up to one read limit later): a server that
// forces reconnect after reconnect must not pile up open sockets.
TEST_F(ClientFixture, DisconnectReleasesTheSocketAtOnce) {
    const auto open_fds = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
            ++n;
        return n;
    };
    // The runtime opens its own descriptors (epoll, eventfd, timerfd) with
    // its first I/O object: count from after that.
    boost::asio::steady_timer reactor_up(io);
    const std::size_t before = open_fds();
    Session s(io.get_executor(), ServerAddress{"127.0.0.1", server.port()}, {1000ms, 60s});
    for (int i = 0; i < 20; ++i) {
        auto r = with_turn<Result<void>>(io, s, [](Session::Turn& t) { return t.reconnect(); });
        ASSERT_TRUE(r.ok());
    }
    run_task(io, [](Session& s) -> Task<void> {
        auto turn = co_await s.take_turn();
        if (turn) turn->disconnect();
    }(s));
    // The fake server closes its ends when it reads the end of stream.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (open_fds() > before && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(10ms);
    }
    EXPECT_LE(open_fds(), before);
}

// LIST VAR for many units at once: the requests go ahead of the replies, in
// batches, and each reply still lands with its own unit.
TEST_F(ClientFixture, ManyUnitsAnsweredInOrder) {
    std::vector<std::string> units;
    server.devices.clear();
    for (int i = 0; i < 70; ++i) {  // more than one batch
        units.push_back("u" + std::to_string(i));
        server.devices[units.back()] = {{"ups.id", std::to_string(i)}};
    }
    units.insert(units.begin() + 40, "missing");  // ERR UNKNOWN-UPS in the middle
    make_session();
    auto results = list_vars(units);
    ASSERT_EQ(results.size(), units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (units[i] == "missing") {
            ASSERT_FALSE(results[i].ok());
            EXPECT_EQ(results[i].error().code, Errc::server_error);
            continue;
        }
        ASSERT_TRUE(results[i].ok()) << units[i] << ": " << results[i].error().message;
        EXPECT_EQ(results[i]->at("ups.id"), units[i].substr(1));
    }
    // The connection stayed in step: a later exchange on it works.
    EXPECT_TRUE(list_vars("u3").ok());
    EXPECT_EQ(server.connections(), 1);
}

// A connection that breaks with replies still due ends the list with that
// error and is dropped: the replies left unread would answer later requests.
TEST_F(ClientFixture, BrokenConnectionEndsTheListAndIsDropped) {
    server.devices = {{"a", {{"ups.id", "a"}}}, {"b", {{"ups.id", "b"}}}, {"c", {{"ups.id", "c"}}}};
    server.script = [this](int, const std::string& line) {
        if (line == "LIST VAR b") return FakeNutServer::Reply{"BEGIN LIST VAR b\n", true};
        return server.answer(line);
    };
    make_session();
    auto results = list_vars(std::vector<std::string>{"a", "b", "c"});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0].ok());
    EXPECT_FALSE(results[1].ok());
    EXPECT_FALSE(session->connected());
}
