// The upstream client against a scripted server: parsing rules, error texts
// (callers branch on them) and the bounds on time and line length.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <filesystem>

#include "nut_client/nut_client.hpp"
#include "support/fake_nut_server.hpp"
#include "support/run_task.hpp"

using namespace vh;
using vh::test::FakeNutServer;
using vh::test::run_task;
using namespace std::chrono_literals;

namespace {

// Every test gets a fresh io_context and a fake server on the loopback address, and both outlive
// the client because they are declared before it. A test first installs a script that turns a
// request line into a reply, then connects, then runs one client coroutine at a time through
// run_task and inspects the value or error it returns. The script has to be in place before the
// request it answers is sent. Tests about connection state, login or sockets build a NutClient of
// their own instead of using the shared one.
struct ClientFixture : ::testing::Test {
    boost::asio::io_context io;
    FakeNutServer server;
    std::unique_ptr<NutClient> client;

    // Assigning the pointer drops any earlier client, so a test that loops over rows starts each
    // row on a new connection. The function has to return void because ASSERT_TRUE leaves it with
    // a plain return.
    void make_client(NutClientTimeouts t = {}) {
        client = std::make_unique<NutClient>(io.get_executor(), "127.0.0.1", server.port(), t);
        auto r = run_task(io, client->connect());
        ASSERT_TRUE(r.ok()) << r.error().message;
    }
    // Script: every request gets `reply`.
    void reply_with(std::string reply) {
        // The text is captured by value because the script is called long after reply_with has
        // returned.
        server.script = [reply](int, const std::string&) { return FakeNutServer::Reply{reply}; };
    }
};

}  // namespace

// The third row holds the tolerated oddities: a UPS line without a name, an empty line and an
// unknown word are skipped, a name listed twice is returned twice, and text after the END line's
// keywords does no harm. The fourth shows that CRLF endings, doubled spaces and tabs all separate
// fields.
TEST_F(ClientFixture, ListUpsParsing) {
    struct Row {
        const char* reply;
        std::vector<std::string> names;
    } rows[] = {
        {"BEGIN LIST UPS\nEND LIST UPS\n", {}},
        {"BEGIN LIST UPS\nUPS ups1 \"Rack unit one\"\nEND LIST UPS\n", {"ups1"}},
        {"BEGIN LIST UPS\nUPS\nUPS a \"x\"\nUPS a \"x\"\n\nnoise\nEND LIST UPS trailing\n",
         {"a", "a"}},
        {"BEGIN LIST UPS\r\nUPS  b\t\"d\"\r\nEND LIST UPS\r\n", {"b"}},
    };
    for (const auto& row : rows) {
        reply_with(row.reply);
        make_client();
        auto r = run_task(io, client->list_ups());
        ASSERT_TRUE(r.ok()) << row.reply << ": " << r.error().message;
        EXPECT_EQ(*r, row.names) << row.reply;
    }
}

// Two levels of escaping meet here. The source text C:\\\\path is C:\\path on the wire and C:\path
// once parsed. The endsq line has an escaped quote directly before the closing one, so a parser
// that stops at the first quote, or strips one too many, fails on it.
TEST_F(ClientFixture, ListVarsParsingAndEscapes) {
    reply_with(
        "BEGIN LIST VAR u\n"
        "VAR u battery.charge \"100\"\n"
        "VAR u device.model \"Smart UPS 1500\"\n"
        "VAR u empty \"\"\n"
        "VAR u three\n"
        "VA\n"
        "VAR u dup \"1\"\n"
        "VAR u dup \"2\"\n"
        "VAR u quoted \"Quote \\\"Tester\\\" 3000\"\n"
        "VAR u endsq \"ends with \\\"\"\n"
        "VAR u back \"C:\\\\path\"\n"
        "END LIST VAR u\n");
    make_client();
    auto r = run_task(io, client->list_vars("u"));
    ASSERT_TRUE(r.ok()) << r.error().message;
    // The whole map is compared, so the lines "VAR u three" (no value) and "VA" must leave no
    // entry behind. An empty quoted value is kept as an empty string, and of two lines for dup the
    // later one wins.
    const UpsVariables want = {
        {"battery.charge", "100"}, {"device.model", "Smart UPS 1500"},
        {"empty", ""},             {"dup", "2"},
        {"quoted", "Quote \"Tester\" 3000"}, {"endsq", "ends with \""},
        {"back", "C:\\path"},
    };
    EXPECT_EQ(*r, want);
}

// The two requests word a refusal differently: an ERR reply to list_vars is passed on behind "NUT
// Error: ", while list_ups reports it as an unexpected response.
TEST_F(ClientFixture, ErrorTexts) {
    struct Row {
        const char* reply;
        bool list_ups;
        std::string message;
    } rows[] = {
        {"ERR UNKNOWN-UPS\n", false, "NUT Error: ERR UNKNOWN-UPS"},
        {"garbage\n", false, "Unexpected response to LIST VAR: garbage"},
        {"ERR ACCESS-DENIED\n", true, "Unexpected response to LIST UPS: ERR ACCESS-DENIED"},
        {"BEGIN LIST VAR u\nVAR u a \"1\"\n", false, "Unexpected response"},
        {"BEGIN LIST UPS\nUPS a \"x\"\n", true, "Unexpected response"},
        // Cut off inside a line: the end of the stream ends the list at once,
        // not the read time limit.
        {"BEGIN LIST VAR u\nVAR u a \"1", false, "Unexpected response"},
        {"BEGIN LIST UPS\nUPS a \"x\"", true, "Unexpected response"},
    };
    for (const auto& row : rows) {
        // Cut-off lists: the server closes after its partial reply.
        server.script = [reply = std::string(row.reply)](int, const std::string&) {
            return FakeNutServer::Reply{reply, true};
        };
        make_client();
        // Each lambda is called on the spot, so only the request chosen by the row is sent. An
        // unwanted success becomes "<ok>", which matches no expected text and shows up in the
        // failure message.
        auto msg = row.list_ups ? [&] {
            auto r = run_task(io, client->list_ups());
            return r.ok() ? std::string("<ok>") : r.error().message;
        }()
                                : [&] {
                                      auto r = run_task(io, client->list_vars("u"));
                                      return r.ok() ? std::string("<ok>") : r.error().message;
                                  }();
        // rfind with position 0 is a prefix test: for the cut-off lists only the start of the
        // message is fixed, and what follows may vary.
        EXPECT_EQ(msg.rfind(row.message, 0), 0u) << row.reply << " gave " << msg;
    }
}

// A password without a user name sends nothing and still succeeds, and a user name alone sends one
// command. A refused user name ends the exchange, so PASSWORD is missing from the last row's sent
// lines.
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
        {"mon", "x", "ERR ACCESS-DENIED\n", "Failed to set username: ERR ACCESS-DENIED",
         {"USERNAME mon"}},
    };
    for (const auto& row : rows) {
        // A server per row keeps received() free of the lines sent by the rows before.
        FakeNutServer fresh;
        fresh.script = [reply = std::string(row.reply)](int, const std::string&) {
            return FakeNutServer::Reply{reply};
        };
        NutClient c(io.get_executor(), "127.0.0.1", fresh.port());
        ASSERT_TRUE(run_task(io, c.connect()).ok());
        auto r = run_task(io, c.login(row.user, row.pass));
        EXPECT_EQ(r.ok() ? "" : r.error().message, row.error);
        // Gives the server time to record a line still on its way. Without the pause, a command
        // that should not have been sent could arrive after the comparison.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(fresh.received(), row.sent);
    }
    // Password rejected after the user name was accepted.
    server.script = [](int, const std::string& l) {
        return FakeNutServer::Reply{l.rfind("PASSWORD", 0) == 0 ? "ERR INVALID-PASSWORD\n" : "OK\n"};
    };
    make_client();
    auto r = run_task(io, client->login("u", "p"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Failed to set password: ERR INVALID-PASSWORD");
}

// The server is listening on this port, so a method that quietly connected by itself would show in
// the connection count.
TEST_F(ClientFixture, NotConnectedTouchesNoNetwork) {
    NutClient c(io.get_executor(), "127.0.0.1", server.port());
    EXPECT_FALSE(c.is_connected());
    EXPECT_EQ(run_task(io, c.list_ups()).error().message, "Not connected");
    EXPECT_EQ(run_task(io, c.list_vars("x")).error().message, "Not connected");
    EXPECT_EQ(run_task(io, c.read_line()).error().message, "Not connected");
    EXPECT_EQ(run_task(io, c.send_command("VER")).error().message, "Not connected");
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(ClientFixture, ConnectFailureKeepsClientDisconnected) {
    // The port is read while the server runs and used after it has stopped, so the address is well
    // formed but the fixture no longer answers there.
    std::uint16_t dead = server.port();
    server.stop();
    NutClient c(io.get_executor(), "127.0.0.1", dead);
    auto r = run_task(io, c.connect());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Failed to connect to NUT server");
    EXPECT_TRUE(r.error().cause.has_value());
    EXPECT_FALSE(c.is_connected());
}

// The list is opened and never ended. The second time limit, 200ms, is the one for reads; the 2s
// bound leaves room for a slow machine.
TEST_F(ClientFixture, StalledServerTimesOut) {
    server.script = [](int, const std::string&) { return FakeNutServer::Reply{"BEGIN LIST VAR u\n", false, true}; };
    make_client({1000ms, 200ms});
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run_task(io, client->list_vars("u"));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("Timed out"), std::string::npos) << r.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// The run of x has no newline and is 10000 bytes longer than the limit, so the client must give up
// on length. Checking for "exceeds" tells this apart from a timeout.
TEST_F(ClientFixture, EndlessLineFailsInsteadOfGrowing) {
    server.script = [](int, const std::string&) {
        return FakeNutServer::Reply{"BEGIN LIST VAR u\n" + std::string(kMaxReplyLine + 10000, 'x')};
    };
    make_client();
    auto r = run_task(io, client->list_vars("u"));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("exceeds"), std::string::npos) << r.error().message;
}

// The bytes ff and fe occur nowhere in valid UTF-8. The list around them is complete, so the
// encoding alone makes it fail.
TEST_F(ClientFixture, InvalidUtf8IsAnError) {
    reply_with("BEGIN LIST VAR u\nVAR u a \"\xff\xfe\"\nEND LIST VAR u\n");
    make_client();
    auto r = run_task(io, client->list_vars("u"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "stream did not contain valid UTF-8");
}

// A dropped connection gives its descriptor back at once, not when its time
// limit watchdog next wakes (up to one read limit later): a server that
// forces reconnect after reconnect must not pile up open sockets.
TEST_F(ClientFixture, DisconnectReleasesTheSocketAtOnce) {
    // Listing the directory opens a descriptor of its own, which is counted in every call and so
    // cancels out when two counts are compared.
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
    // The 60s read limit is far beyond the 5s deadline below, so a socket held until its watchdog
    // wakes would still be open at the final check.
    NutClient c(io.get_executor(), "127.0.0.1", server.port(), {1000ms, 60s});
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(run_task(io, c.connect()).ok());
        if (i % 2) c.disconnect();  // else the next connect() replaces it
    }
    // The last round, i = 19, has already disconnected, so this is also a second disconnect in a
    // row.
    c.disconnect();
    // The fake server closes its ends when it reads the end of stream.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (open_fds() > before && std::chrono::steady_clock::now() < deadline) {
        // run_for leaves the context stopped when it runs out of work, and a stopped context runs
        // no handlers until it is restarted.
        io.restart();
        io.run_for(10ms);
    }
    EXPECT_LE(open_fds(), before);
}

// The quotes are added here because nut_escape only escapes the inside. A single backslash is the
// sharp case: unescaped, it would swallow the closing quote.
TEST(NutEscape, RoundTrip) {
    for (std::string v : {"plain", "a \"quoted\" word", "back\\slash", "\"", "\\", ""}) {
        EXPECT_EQ(nut_unescape("\"" + nut_escape(v) + "\""), v);
    }
    EXPECT_EQ(nut_unescape("bare"), "bare");
}
