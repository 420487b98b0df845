// The HTTP connection coroutine driven over Beast's in-memory test stream:
// requests cut anywhere, pipelined and large ones, malformed ones, time
// limits, and stopping. The loop runs on the test's thread, so every check
// follows an event (an answer arrived, the connection ended). The listener
// around the coroutine is tested over TCP in server_test.cpp.
#include "http/connection.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http/router.hpp"
#include "logging/logging.hpp"
#include "support/fake_nut_server.hpp"

using namespace vh;
using namespace vh::http;
using namespace std::chrono_literals;
namespace beast_test = boost::beast::test;

namespace {

// The listener's side of a connection, as the coroutine sees it.
struct FakeConnection {
    bool stopping_now = false;
    bool idle = false;
    std::function<void()> interrupt;

    bool stopping() const { return stopping_now; }
    void set_idle(bool is_idle) { idle = is_idle; }
    void on_interrupt(std::function<void()> f) { interrupt = std::move(f); }
    // What the listener's stop does to a connection: from now on it is
    // stopping, and an idle one is interrupted at once.
    void stop() {
        stopping_now = true;
        if (idle && interrupt) interrupt();
    }
};

// One connection: the client's end of the stream and the coroutine's state.
struct Peer {
    explicit Peer(asio::io_context& io) : client(io) {}
    beast_test::stream client;
    FakeConnection conn;
    bool ended = false;
};

// Collects the lines the handlers' logger writes at warning and above.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<std::string> lines() {
        std::lock_guard lk(mutex_);
        return lines_;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.level >= spdlog::level::warn)
            lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

  private:
    std::vector<std::string> lines_;
};

// The date changes from second to second.
std::string without_date(const std::string& response) {
    static const std::regex date("\r\nDate: [^\r]*\r\n");
    return std::regex_replace(response, date, "\r\nDate: -\r\n");
}

const std::string kPing = "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n";
const std::string kPong =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n"
    "Date: -\r\n\r\npong";

class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sink = std::make_shared<CaptureSink>();
        log::handlers().sinks().push_back(sink);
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
        router = build_router(state);
    }
    void TearDown() override {
        released = true;
        for (auto& p : peers) p->client.close();
        EXPECT_TRUE(run_until([&] {
            return std::all_of(peers.begin(), peers.end(), [](auto& p) { return p->ended; });
        })) << "a connection did not end";
        auto& sinks = log::handlers().sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    }

    // Runs the loop on this thread until `done` holds; false after `limit`.
    bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            io.run_one_for(10ms);
        }
        return true;
    }

    // A new connection served with `limits`; the server's end reads at most
    // `read_size` bytes at a time (0: as much as there is).
    Peer& connect(HttpLimits limits = {}, std::size_t read_size = 0) {
        peers.push_back(std::make_unique<Peer>(io));
        Peer& p = *peers.back();
        beast_test::stream server(io);
        if (read_size > 0) server.read_size(read_size);
        p.client.connect(server);
        auto setup = std::make_shared<const connection::Setup>(connection::Setup{router, limits});
        asio::co_spawn(io, connection::serve_http_client(setup, std::move(server), p.conn),
                       [&p](std::exception_ptr) { p.ended = true; });
        return p;
    }

    static void send(Peer& p, const std::string& bytes) {
        asio::write(p.client, asio::buffer(bytes));
    }

    // The next whole response (head and Content-Length body; the head alone
    // for a HEAD request) the client has received, taken out of its input;
    // nullopt when none is complete.
    static std::optional<std::string> take_response(Peer& p, bool head_only) {
        const std::string in(p.client.str());
        const auto head_end = in.find("\r\n\r\n");
        if (head_end == std::string::npos) return std::nullopt;
        std::size_t length = 0;
        if (const auto at = in.find("Content-Length: "); at != std::string::npos && at < head_end)
            length = std::stoul(in.substr(at + 16));
        if (head_only || in.starts_with("HTTP/1.1 100 ")) length = 0;
        const std::size_t size = head_end + 4 + length;
        if (in.size() < size) return std::nullopt;
        p.client.buffer().consume(size);
        return without_date(in.substr(0, size));
    }

    // Waits for the next response; "(none)" when none came.
    std::string response(Peer& p, bool head_only = false) {
        std::optional<std::string> got;
        if (!run_until([&] { return (got = take_response(p, head_only)).has_value() || p.ended; }))
            return "(none)";
        if (!got) got = take_response(p, head_only);  // it may have come just before the end
        return got ? *got : "(none)";
    }

    // Waits until the connection has ended; what it sent that was not taken.
    std::string until_end(Peer& p) {
        if (!run_until([&] { return p.ended; }))
            return "(not ended) " + std::string(p.client.str());
        return std::string(p.client.str());
    }

    // A live lookup, held by the upstream until `released`.
    void start_held_lookup(Peer& p) {
        auto inventory =
            asio::co_spawn(io, state->replace_inventory({{"ups1", 0}}, {}), asio::use_future);
        ASSERT_TRUE(run_until([&] { return inventory.wait_for(0s) == std::future_status::ready; }));
        send(p, "GET /api/ups/ups1?refresh=true HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_TRUE(run_until([&] { return upstream.count("LIST VAR ups1") == 1; }));
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::atomic<bool> released{false};
    vh::test::FakeNutServer upstream;
    std::shared_ptr<AppState> state;
    std::shared_ptr<Router> router;
    std::shared_ptr<CaptureSink> sink;
    std::vector<std::unique_ptr<Peer>> peers;
};

}  // namespace

// Every request is answered the same whether its bytes come in one read or
// cut into reads of any size (the first read of a waiting connection takes
// 256 bytes at most, the parser then reads on); a body is read exactly, so
// the request after it is answered too.
TEST_F(ConnectionTest, RequestsCutAnywhereGetTheSameAnswers) {
    const std::string k405 =
        "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Length: 0\r\n"
        "Date: -\r\n\r\n";
    const std::string pad = "X-Pad: " + std::string(300, 'p') + "\r\n";
    struct Row {
        const char* name;
        std::string send;
        std::vector<std::string> answers;
        bool closes;  // the server ends the connection after the answers
        bool head_request = false;
    } rows[] = {
        {"GET", kPing, {kPong}, false},
        {"HEAD: the head alone",
         "HEAD /ping HTTP/1.1\r\nHost: t\r\n\r\n",
         {kPong.substr(0, kPong.size() - 4)},
         false,
         true},
        {"a head longer than the first read",
         "GET /ping HTTP/1.1\r\n" + pad + "\r\n",
         {kPong},
         false},
        {"a body, then the next request",
         "POST /ping HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" + kPing,
         {k405, kPong},
         false},
        {"a chunked body, then the next request",
         "POST /ping HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n0\r\n\r\n" +
             kPing,
         {k405, kPong},
         false},
        {"Expect: 100-continue",
         "POST /ping HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
         {"HTTP/1.1 100 Continue\r\n\r\n", k405},
         false},
        {"HTTP/1.1 asking to close",
         "GET /ping HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n" + kPing,
         {"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n"
          "Date: -\r\nConnection: close\r\n\r\npong"},
         true},
        {"HTTP/1.0 closes by default",
         "GET /ping HTTP/1.0\r\n\r\n",
         {"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n"
          "Date: -\r\nConnection: close\r\n\r\npong"},
         true},
        {"HTTP/1.0 keep-alive",
         "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + kPing,
         {"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n"
          "Date: -\r\nConnection: keep-alive\r\n\r\npong",
          kPong},
         false},
    };
    for (const auto& row : rows) {
        for (std::size_t read_size : {0, 1, 2, 7, 255, 256, 257}) {
            SCOPED_TRACE(std::string(row.name) + ", reads of " + std::to_string(read_size));
            Peer& p = connect({}, read_size);
            send(p, row.send);
            for (const auto& answer : row.answers) EXPECT_EQ(response(p, row.head_request), answer);
            if (row.closes) {
                EXPECT_EQ(until_end(p), "");
            } else {
                // Still open: the next request is answered.
                send(p, kPing);
                EXPECT_EQ(response(p), kPong);
                EXPECT_FALSE(p.ended);
            }
        }
    }
    EXPECT_EQ(sink->lines(), std::vector<std::string>{});
}

// A request that cannot be served is answered with its status and the
// connection closes; a client that leaves mid-request gets nothing, and
// neither is worth a warning.
TEST_F(ConnectionTest, MalformedAndUnfinishedRequestsEndTheConnection) {
    const auto closing = [](const std::string& status) {
        return "HTTP/1.1 " + status +
               "\r\nContent-Length: 0\r\nDate: -\r\nConnection: close\r\n\r\n";
    };
    struct Row {
        const char* name;
        std::string send;
        bool client_closes;  // after sending
        std::string answer;  // everything sent before the end
    } rows[] = {
        {"head over its limit (16 KiB)",
         "GET /ping HTTP/1.1\r\nX-Pad: " + std::string(17 * 1024, 'h') + "\r\n\r\n", false,
         closing("431 Request Header Fields Too Large")},
        {"body over its limit (64 KiB)", "POST /ping HTTP/1.1\r\nContent-Length: 65537\r\n\r\n",
         false, closing("413 Payload Too Large")},
        {"not a request line", "HELLO\r\n\r\n", false, closing("400 Bad Request")},
        {"space in the target", "GET /a b HTTP/1.1\r\n\r\n", false, closing("400 Bad Request")},
        {"bad header line", "GET /ping HTTP/1.1\r\nNo colon\r\n\r\n", false,
         closing("400 Bad Request")},
        {"two lengths that differ",
         "POST /ping HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false,
         closing("400 Bad Request")},
        {"client leaves at once", "", true, ""},
        {"client leaves within the head", "GET /ping HTTP/1.1\r\nHo", true, ""},
        {"client leaves within the body", "POST /ping HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc",
         true, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Peer& p = connect();
        send(p, row.send);
        if (row.client_closes) p.client.close();
        EXPECT_EQ(without_date(until_end(p)), row.answer);
    }
    // Every connection has ended, so everything it logs is in.
    EXPECT_EQ(sink->lines(), std::vector<std::string>{});
}

// Near the header and body limits (16 KiB, 64 KiB) the buffer grows for a
// request and is given back once the connection waits again; requests sent
// together, a large one among them, are answered in order.
TEST_F(ConnectionTest, LargeAndPipelinedRequestsOnOneConnection) {
    const std::string big_header = "X-Pad: " + std::string(15 * 1024, 'h') + "\r\n";
    const std::string big_post = "POST /ping HTTP/1.1\r\nHost: t\r\n" + big_header +
                                 "Content-Length: 65536\r\n\r\n" + std::string(64 * 1024, 'b');
    const std::string list = "GET /api/list HTTP/1.1\r\nHost: t\r\n\r\n";

    Peer& p = connect();
    send(p, big_post);
    EXPECT_EQ(response(p).rfind("HTTP/1.1 405 ", 0), 0u);
    send(p, kPing);
    EXPECT_EQ(response(p), kPong);

    send(p, kPing + big_post + list + kPing);
    EXPECT_EQ(response(p), kPong);
    const std::string second = response(p), third = response(p);
    EXPECT_EQ(second.rfind("HTTP/1.1 405 ", 0), 0u) << second;
    EXPECT_NE(third.find("\r\n\r\n{\"devices\":["), std::string::npos) << third;
    EXPECT_EQ(response(p), kPong);
    send(p, kPing);
    EXPECT_EQ(response(p), kPong);
}

// A client that goes silent is closed once the idle limit passes, whatever
// it sent last; a handler that takes longer than the limit still answers,
// and the connection then serves the next request.
TEST_F(ConnectionTest, TimeLimitClosesSilentConnectionsButNotABusyHandler) {
    HttpLimits limits;
    limits.idle_timeout = 200ms;
    struct Row {
        const char* name;
        std::string send;  // then silence
        std::string answered;
    } rows[] = {
        {"nothing sent", "", ""},
        {"half a request head", "GET /ping HTTP/1.1\r\nHost:", ""},
        {"head without its body", "POST /ping HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc",
         ""},
        {"waiting after an answer", kPing, kPong},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Peer& p = connect(limits);
        send(p, row.send);
        EXPECT_EQ(without_date(until_end(p)), row.answered);
    }

    Peer& busy = connect(limits);
    start_held_lookup(busy);
    // A connection opened after the lookup began, with the same limit: once
    // the limit has closed it, the busy connection's limit has passed too.
    Peer& later = connect(limits);
    EXPECT_EQ(until_end(later), "");
    EXPECT_FALSE(busy.ended);
    released = true;
    const std::string res = response(busy);
    EXPECT_EQ(res.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << res;
    EXPECT_NE(res.find("\"_cached\":false"), std::string::npos) << res;
    send(busy, kPing);
    EXPECT_EQ(response(busy), kPong);
}

// Stopping: an idle connection ends at once without a word; a busy one
// finishes its answer, says that it closes, and ends.
TEST_F(ConnectionTest, StopEndsIdleConnectionsAndFinishesBusyOnes) {
    Peer& idle = connect();
    send(idle, kPing);
    EXPECT_EQ(response(idle), kPong);
    Peer& busy = connect();
    start_held_lookup(busy);

    idle.conn.stop();
    busy.conn.stop();
    EXPECT_EQ(until_end(idle), "");
    EXPECT_FALSE(busy.ended);
    released = true;
    const std::string res = response(busy);
    EXPECT_EQ(res.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << res;
    EXPECT_NE(res.find("\r\nConnection: close\r\n"), std::string::npos) << res;
    EXPECT_EQ(until_end(busy), "");
}
