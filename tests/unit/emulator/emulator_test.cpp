// The emulator over a real loopback socket: the command table, the login
// state machine, line handling, the virtual UPS replies and stopping, end to
// end through the connection coroutine and the state.
#include "emulator/emulator.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/server.hpp"
#include "logging/logging.hpp"
#include "state/app_state.hpp"

using namespace vh;
using namespace vh::emulator;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace {

// Collects what the emulator logs.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    struct Line {
        spdlog::level::level_enum level;
        std::string text;
    };
    std::vector<Line> lines() {
        std::lock_guard lk(mutex_);
        return lines_;
    }
    bool has(spdlog::level::level_enum level, const std::string& needle) {
        for (const auto& l : lines())
            if (l.level == level && l.text.find(needle) != std::string::npos) return true;
        return false;
    }
    bool has_exact(spdlog::level::level_enum level, const std::string& text) {
        for (const auto& l : lines())
            if (l.level == level && l.text == text) return true;
        return false;
    }
    bool mentions(const std::string& needle) {
        for (const auto& l : lines())
            if (l.text.find(needle) != std::string::npos) return true;
        return false;
    }
    void clear() {
        std::lock_guard lk(mutex_);
        lines_.clear();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

  private:
    std::vector<Line> lines_;
};

// A blocking client with a receive time-out, so a missing reply fails the
// test instead of hanging it.
class Client {
  public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }

    void send(const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            auto n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    // Exactly n bytes, or fewer when the stream ends or the time-out hits.
    std::string read_exact(std::size_t n) {
        std::string out;
        char buf[4096];
        while (out.size() < n) {
            auto got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }
    // One line including its line feed.
    std::string read_line() {
        std::string out;
        char c;
        while (::recv(fd_, &c, 1, 0) == 1) {
            out += c;
            if (c == '\n') break;
        }
        return out;
    }
    // True when the server ended the stream (end of stream or reset) within
    // the time-out, with no further bytes before that.
    bool closed_by_server() {
        char c;
        auto n = ::recv(fd_, &c, 1, 0);
        if (n == 0) return true;
        return n < 0 && (errno == ECONNRESET || errno == EPIPE);
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

UpsVariables vars(std::initializer_list<std::pair<const std::string, std::string>> kv) {
    return UpsVariables(kv);
}

// An emulator on 127.0.0.1 with an ephemeral port, over an AppState whose
// maps are filled directly and whose cache entries are fresh.
class EmulatorFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        sink_ = std::make_shared<CaptureSink>();
        auto& logger = log::nut_server();
        saved_level_ = logger.level();
        logger.set_level(spdlog::level::debug);
        saved_sinks_ = logger.sinks();
        logger.sinks() = {sink_};  // keep the console quiet at debug level
        thread_ = std::thread([this] { io_.run(); });
    }

    void TearDown() override {
        if (server_) server_->stop();
        if (served_.valid()) {
            EXPECT_EQ(served_.wait_for(5s), std::future_status::ready) << "emulator did not stop";
        }
        // Gone, the emulator takes its timers (an FSD latch's) with it.
        server_.reset();
        work_.reset();
        // Connection tasks end once stop() has closed their sockets.
        for (int i = 0; i < 500 && !io_.stopped(); ++i) std::this_thread::sleep_for(10ms);
        io_.stop();
        thread_.join();
        state_.reset();
        auto& logger = log::nut_server();
        logger.sinks() = saved_sinks_;
        logger.set_level(saved_level_);
    }

    struct Fill {
        DeviceMap devices;
        TagMap tags;
        std::vector<std::pair<std::string, UpsVariables>> cache;
        std::string mode = "passive";
    };

    void make_state(Fill fill) {
        Settings settings;  // no upstream servers: only cache hits can answer
        settings.server.mode = fill.mode;
        // Clients are served entries up to the alert interval old: as long
        // as the time to live here, so that a slow run still finds them.
        settings.server.poll_interval_alert = settings.server.poll_interval;
        state_ = std::make_shared<AppState>(io_.get_executor(), settings, "0.1.42");
        state_->now = [this] { return Clock::now() + Clock::duration(ahead_.load()); };
        auto task = [](std::shared_ptr<AppState> s, Fill f) -> Task<void> {
            co_await s->replace_inventory(std::move(f.devices), std::move(f.tags));
            for (auto& [name, v] : f.cache)
                co_await s->store_reading(name, std::move(v), Clock::now());
        };
        asio::co_spawn(io_, task(state_, std::move(fill)), asio::use_future).get();
    }

    std::uint16_t start(NutEmulatorConfig cfg) {
        cfg.port = 0;
        server_ = start_emulator(io_.get_executor(), std::move(cfg), state_, "127.0.0.1");
        if (!server_) return 0;
        served_ = asio::co_spawn(io_, server_->serve(), asio::use_future);
        return server_->port();
    }

    // Waits (at most 5 s) until the emulator holds no connection: their
    // tasks have ended, and with them everything they log.
    bool wait_connections_closed() {
        for (int i = 0; i < 500; ++i) {
            if (server_->connections() == 0) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Moves the state's clock forward (cache entries age).
    void advance_clock(Clock::duration d) { ahead_ += d.count(); }
    // Stores a reading fetched now, as the poller does.
    void store(std::string name, UpsVariables v) {
        auto task = [](std::shared_ptr<AppState> s, std::string n, UpsVariables u) -> Task<void> {
            co_await s->store_reading(std::move(n), std::move(u), s->now());
        };
        asio::co_spawn(io_, task(state_, std::move(name), std::move(v)), asio::use_future).get();
    }

    std::atomic<Clock::duration::rep> ahead_{0};
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
    std::shared_ptr<AppState> state_;
    std::shared_ptr<net::Server> server_;
    std::future<Result<void>> served_;
    std::shared_ptr<CaptureSink> sink_;
    spdlog::level::level_enum saved_level_ = spdlog::level::info;
    std::vector<spdlog::sink_ptr> saved_sinks_;
};

const std::string kVer = "Network UPS Tools volthaven 0.1.0\n";

// One request line (sent as is, so include the line end) and the exact
// bytes expected back ("" = no reply).
struct Step {
    std::string send;
    std::string reply;
};

struct Row {
    const char* name;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::vector<Step> steps;
    // Log lines expected (level, exact text) and texts that must never be logged.
    std::vector<std::pair<spdlog::level::level_enum, std::string>> logs = {};
    std::vector<std::string> never_logged = {};
};

// Plays the steps on one connection. After the last step a VER proves that
// nothing else was pending (for example a reply to an empty line).
void play(std::uint16_t port, const std::vector<Step>& steps, const std::string& label) {
    Client c(port);
    ASSERT_TRUE(c.connected()) << label;
    for (const auto& s : steps) {
        c.send(s.send);
        EXPECT_EQ(c.read_exact(s.reply.size()), s.reply) << label << ": sent " << s.send;
    }
    c.send("VER\n");
    EXPECT_EQ(c.read_line(), kVer) << label << ": trailing check";
}

class CommandTable : public EmulatorFixture {
  protected:
    void SetUp() override {
        EmulatorFixture::SetUp();
        make_state({.devices = {{"ups1", 0}},
                    .tags = {{"ups1", {"ups1"}}},
                    .cache = {{"ups1", vars({{"battery.charge", "100"},
                                             {"ups.status", "OL"},
                                             {"device.mfr", "Acme"}})}}});
    }
    std::uint16_t start_with(std::optional<std::string> user, std::optional<std::string> pass) {
        NutEmulatorConfig cfg;
        cfg.virtual_ups = {VirtualUpsConfig{.name = "rack", .tag = "ups1"}};
        cfg.username = std::move(user);
        cfg.password = std::move(pass);
        return start(std::move(cfg));
    }
};

const std::string kListUps =
    "BEGIN LIST UPS\nUPS rack \"Virtual UPS\"\nUPS ups1 \"Real Device\"\nEND LIST UPS\n";
const std::string kCharge = "VAR ups1 battery.charge \"100\"\n";
const std::string kDenied = "ERR ACCESS-DENIED\n";
const std::string kInvalid = "ERR INVALID-ARGUMENT\n";
const std::string kUnknown = "ERR UNKNOWN-COMMAND\n";
const std::string kNoTls = "ERR FEATURE-NOT-CONFIGURED\n";

TEST_F(CommandTable, RepliesWithoutLogin) {
    const std::vector<Row> rows = {
        {"version and case", {}, {}, {{"VER\n", kVer}, {"ver\n", kVer}, {"Ver\n", kVer}}},
        {"line ends and blanks",
         {},
         {},
         {{"\n", kUnknown},
          {"   \t \r\n", kUnknown},
          {"# a comment\n", kUnknown},
          {"VER\r\n", kVer},
          {"  VER\t\r\n", kVer},
          {"VER extra words\r\n", kInvalid},
          {"VER\nVER\n", kVer + kVer}}},
        {"faulty lines are answered and the connection stays",
         {},
         {},
         {{std::string(kMaxRequestLine + 1, 'A') + "\n", kInvalid},
          {std::string(64 * 1024, 'A') + "\nVER\n", kInvalid + kVer},
          {"VER \xFF\xFE\n", kInvalid},
          {"VER \xC0\xAF\n", kInvalid},
          {"GET VAR \"ups1 battery.charge\n", kInvalid},
          {"GET VAR ups1 battery.charge\\\n", kInvalid}}},
        {"unknown commands",
         {},
         {},
         {{"FOO\n", kUnknown},
          {"STARTTLS\n", kNoTls},
          {"STARTTLS now\n", kInvalid},
          {"LOGIN ups1\n", "ERR USERNAME-REQUIRED\n"}}},  // upsmon's handshake, as upsd
        {"LIST forms",
         {},
         {},
         {{"LIST\n", kInvalid},
          {"LIST UPS\n", kListUps},
          {"LIST UPS extra\n", kListUps},
          {"LIST FOO ups1\n", kInvalid},
          {"LIST ups\n", kListUps},
          {"list Ups\n", kListUps},
          {"LIST VAR\n", kInvalid},
          {"LIST VAR nosuch\n", "ERR UNKNOWN-UPS\n"}}},
        {"GET forms",
         {},
         {},
         {{"GET\n", kInvalid},
          {"GET VAR ups1\n", kInvalid},
          {"GET DESC ups1 battery.charge\n", "ERR DRIVER-NOT-CONNECTED\n"},  // no server here
          {"GET DESC nosuch battery.charge\n", "ERR UNKNOWN-UPS\n"},
          {"LIST CLIENT ups1\n", "BEGIN LIST CLIENT ups1\nEND LIST CLIENT ups1\n"},
          {"GET UPSDESC rack\n", "UPSDESC rack \"Virtual UPS\"\n"},
          {"GET VAR ups1 battery.charge\n", kCharge},
          {"GET\tVAR  \"ups1\" battery.charge extra\n", kCharge},
          {"get var ups\\1 \"battery.charge\"\n", kCharge},
          {"GET VAR ups1 Battery.Charge\n", "ERR VAR-NOT-SUPPORTED\n"},
          {"GET VAR UPS1 battery.charge\n", "ERR UNKNOWN-UPS\n"}}},
        {"old-style forms",
         {},
         {},
         {{"REQ\n", kInvalid},
          {"REQ battery.charge\n", kInvalid},
          {"REQ battery.charge@ups1\n", kCharge},
          {"REQ battery.charge@ups1@x\n", kInvalid},
          {"REQ @ups1\n", "ERR VAR-NOT-SUPPORTED\n"},
          {"REQ battery.charge@\n", "ERR UNKNOWN-UPS\n"},
          {"LISTVARS\n", kInvalid},
          {"LISTVARS ups1\n",
           "BEGIN LIST VAR ups1\nVAR ups1 battery.charge \"100\"\nVAR ups1 device.mfr "
           "\"Acme\"\nVAR ups1 ups.status \"OL\"\nEND LIST VAR ups1\n"}}},
        {"login words without configured credentials change nothing",
         {},
         {},
         {{"USERNAME anyone\n", "OK\n"},
          {"PASSWORD\n", kInvalid},
          {"PASSWORD whatever\n", "OK\n"},
          {"LIST UPS\n", kListUps}}},
    };
    const auto port = start_with({}, {});
    ASSERT_NE(port, 0);
    for (const auto& row : rows) play(port, row.steps, row.name);
}

TEST_F(CommandTable, LoginStateMachine) {
    const std::string user = "monuser";
    const std::string u_ok = "USERNAME monuser\n", p_ok = "PASSWORD s3cret\n";
    using L = spdlog::level::level_enum;
    const std::vector<Row> rows = {
        {"before login: VER works, reads are denied before argument checks",
         user,
         "s3cret",
         {{"VER\n", kVer},
          {"STARTTLS\n", kNoTls},
          {"FOO\n", kUnknown},
          {"LIST UPS\n", kDenied},
          {"LIST\n", kDenied},
          {"GET\n", kDenied},
          {"GET VAR ups1 battery.charge\n", kDenied},
          {"LISTVARS\n", kDenied},
          {"REQ a@b@c\n", kDenied}}},
        {"right pair logs in; credentials sent again are refused and keep the login",
         user,
         "s3cret",
         {{u_ok, "OK\n"},
          {p_ok, "OK\n"},
          {"LIST UPS\n", kListUps},
          {"GET VAR ups1 battery.charge\n", kCharge},
          {"PASSWORD wrong\n", "ERR ALREADY-SET-PASSWORD\n"},
          {"USERNAME intruder\n", "ERR ALREADY-SET-USERNAME\n"},
          {"LIST UPS\n", kListUps}},
         {{L::info, "NUT Client Authenticated"}},
         {"s3cret"}},
        {"wrong name, right password",
         user,
         "s3cret",
         {{"USERNAME intruder\n", "OK\n"}, {p_ok, "OK\n"}, {"LIST UPS\n", kDenied}},
         {{L::warn, "NUT Auth Failed: Invalid Username"}},
         {"s3cret"}},
        {"name compared exactly",
         user,
         "s3cret",
         {{"USERNAME MONUSER\n", "OK\n"}, {p_ok, "OK\n"}, {"LIST UPS\n", kDenied}},
         {{L::warn, "NUT Auth Failed: Invalid Username"}}},
        {"right name, wrong password: no second try on the connection",
         user,
         "s3cret",
         {{u_ok, "OK\n"},
          {"PASSWORD s3cre\n", "OK\n"},
          {"LIST UPS\n", kDenied},
          {p_ok, "ERR ALREADY-SET-PASSWORD\n"},
          {"LIST UPS\n", kDenied}},
         {{L::warn, "NUT Auth Failed: Invalid Password"}},
         {"s3cre"}},
        {"password before name",
         user,
         "s3cret",
         {{p_ok, "OK\n"}, {u_ok, "OK\n"}, {"LIST UPS\n", kListUps}},
         {{L::info, "NUT Client Authenticated"}}},
        {"only a username configured: nobody gets in",
         user,
         {},
         {{u_ok, "OK\n"}, {p_ok, "OK\n"}, {"LIST UPS\n", kDenied}}},
        {"only a password configured: nobody gets in",
         {},
         "s3cret",
         {{u_ok, "OK\n"}, {p_ok, "OK\n"}, {"LIST UPS\n", kDenied}}},
        {"password masked in the debug log",
         user,
         "s3cret",
         {{u_ok, "OK\n"},
          {"PASSWORD s3cret\r\n", "OK\n"},
          {"password s3cret\n", "ERR ALREADY-SET-PASSWORD\n"}},
         {{L::debug, "NUT Received: PASSWORD ****"},
          {L::debug, "NUT Received: password ****"},
          {L::debug, "NUT Received: USERNAME monuser"}},
         {"s3cret"}},
    };
    // Each row gets a fresh emulator so configurations can differ.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sink_->clear();
        if (server_) {
            server_->stop();
            ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
        }
        const auto port = start_with(row.username, row.password);
        ASSERT_NE(port, 0);
        play(port, row.steps, row.name);
        for (const auto& [level, text] : row.logs)
            EXPECT_TRUE(sink_->has_exact(level, text)) << "missing log: " << text;
        for (const auto& secret : row.never_logged)
            EXPECT_FALSE(sink_->mentions(secret)) << "logged: " << secret;
    }
}

// upsmon's handshake over real connections: FSD from a primary shows in the
// entry's status for every client (and is logged), logins are counted per
// entry until the connection ends.
TEST_F(CommandTable, UpsmonHandshakeAcrossConnections) {
    NutEmulatorConfig cfg;
    cfg.virtual_ups = {VirtualUpsConfig{.name = "rack", .tag = "ups1"}};
    cfg.users = {{"mp", "pp", UpsmonRole::primary, {}, {}},
                 {"ms", "ps", UpsmonRole::secondary, {}, {}}};
    const auto port = start(std::move(cfg));
    ASSERT_NE(port, 0);
    const auto login = [&](Client& c, const std::string& user, const std::string& pass) {
        c.send("USERNAME " + user + "\nPASSWORD " + pass + "\n");
        EXPECT_EQ(c.read_exact(6), "OK\nOK\n");
    };
    const auto ask = [](Client& c, const std::string& line) {
        c.send(line + "\n");
        return c.read_line();
    };
    Client secondary(port), primary(port);
    ASSERT_TRUE(secondary.connected() && primary.connected());
    login(secondary, "ms", "ps");
    login(primary, "mp", "pp");
    EXPECT_EQ(ask(secondary, "LOGIN rack"), "OK\n");
    EXPECT_EQ(ask(primary, "LOGIN rack"), "OK\n");
    EXPECT_EQ(ask(primary, "PRIMARY rack"), "OK PRIMARY-GRANTED\n");
    EXPECT_EQ(ask(primary, "GET NUMLOGINS rack"), "NUMLOGINS rack 2\n");
    EXPECT_EQ(ask(secondary, "GET VAR rack ups.status"), "VAR rack ups.status \"OL\"\n");
    EXPECT_EQ(ask(secondary, "FSD rack"), kDenied);
    EXPECT_EQ(ask(primary, "FSD rack"), "OK FSD-SET\n");
    EXPECT_TRUE(sink_->mentions("forced shutdown (FSD) set on rack by mp from 127.0.0.1:"));
    EXPECT_EQ(ask(secondary, "GET VAR rack ups.status"), "VAR rack ups.status \"FSD OL\"\n");
    secondary.send("LIST VAR rack\n");
    std::string listed;
    while (listed.find("END LIST VAR rack\n") == std::string::npos) {
        auto line = secondary.read_line();
        ASSERT_FALSE(line.empty());
        listed += line;
    }
    EXPECT_NE(listed.find("VAR rack ups.status \"FSD OL\"\n"), std::string::npos) << listed;
    // The latch belongs to the entry named, not to its units.
    EXPECT_EQ(ask(secondary, "GET VAR ups1 ups.status"), "VAR ups1 ups.status \"OL\"\n");
    // A secondary's LOGOUT releases its login.
    EXPECT_EQ(ask(secondary, "LOGOUT"), "OK Goodbye\n");
    EXPECT_EQ(ask(primary, "GET NUMLOGINS rack"), "NUMLOGINS rack 1\n");
}

// What the state's observer hears of the FSD latches.
class FsdSeen final : public StateObserver {
  public:
    void readings_stored(std::vector<std::pair<std::string, VariablesPtr>>) override {}
    void reading_failed(const std::string&, const std::string&) override {}
    void server_reachability(std::size_t, bool, const std::string&, const Outage&) override {}
    void inventory_installed(const std::vector<std::optional<std::vector<std::string>>>&,
                             const TagMap&) override {}
    void fsd_set(const FsdLatch& latch) override { add("set: " + latch.reason()); }
    void fsd_released(const FsdLatch& latch, const std::string& why) override {
        add("released " + latch.entry + ": " + why);
    }
    std::vector<std::string> seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }

  private:
    void add(std::string line) {
        std::lock_guard lk(mu_);
        seen_.push_back(std::move(line));
    }
    std::mutex mu_;
    std::vector<std::string> seen_;
};

// With nobody reading, the emulator's timer lets a latch go once the units
// have been on line power for the hold time, logs it, and the state keeps
// both ends (for /api/health) and tells its observer (the history).
TEST_F(CommandTable, FsdLatchLetsGoWithNobodyReading) {
    auto observer = std::make_shared<FsdSeen>();
    state_->set_observer(observer);
    NutEmulatorConfig cfg;
    cfg.virtual_ups = {VirtualUpsConfig{.name = "rack", .tag = "ups1"}};
    cfg.users = {{"mp", "pp", UpsmonRole::primary, {}, {}}};
    const auto port = start(std::move(cfg));
    ASSERT_NE(port, 0);
    Client primary(port);
    ASSERT_TRUE(primary.connected());
    primary.send("USERNAME mp\nPASSWORD pp\nFSD rack\n");
    ASSERT_EQ(primary.read_exact(17), "OK\nOK\nOK FSD-SET\n");
    const auto latches = state_->forced_shutdowns().latches();
    ASSERT_EQ(latches.size(), 1u);
    EXPECT_EQ(latches[0].entry, "rack");
    EXPECT_EQ(latches[0].tag, std::optional<std::string>("ups1"));
    EXPECT_EQ(latches[0].reason(), "FSD set on rack by mp from 127.0.0.1");

    // Readings keep arriving as the poller stores them; the clock runs fast.
    for (int i = 0; i < 400 && state_->forced_shutdowns().any(); ++i) {
        advance_clock(kFsdHold / 4);
        store("ups1", vars({{"ups.status", "OL"}}));
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_FALSE(state_->forced_shutdowns().any());
    const std::string why = "every unit back on line power for 30 s";
    EXPECT_TRUE(sink_->has_exact(spdlog::level::info,
                                 "NUT Emulator: forced shutdown (FSD) of rack released: " + why));
    EXPECT_EQ(observer->seen(),
              (std::vector<std::string>{"set: FSD set on rack by mp from 127.0.0.1",
                                        "released rack: " + why}));
    primary.send("GET VAR rack ups.status\n");
    EXPECT_EQ(primary.read_line(), "VAR rack ups.status \"OL\"\n");
}

// One check of the latches: an entry lets go once every unit of it has been
// known on line power for the hold time; a unit on battery, one whose
// readings went stale and an entry the gateway does not know keep it.
TEST_F(EmulatorFixture, FsdLatchLetsGoOnlyWhenEveryUnitIsKnownOnLine) {
    make_state({.devices = {{"ups1", 0}, {"ups2", 0}}, .tags = {{"lab", {"ups1", "ups2"}}}});
    const std::vector<VirtualUpsConfig> virtual_ups = {
        VirtualUpsConfig{.name = "rack", .tag = "lab"}};
    struct Row {
        const char* what;
        std::string entry;
        std::string ups1;
        std::string ups2;
        bool fresh;  // readings stored again as the hold passes
        bool released;
    };
    const Row rows[] = {
        {"a unit on line beside one on battery", "ups1", "OL", "OB DISCHRG", true, true},
        {"a virtual UPS, every unit on line", "rack", "OL CHRG", "OL", true, true},
        {"a virtual UPS, one unit on battery", "rack", "OL", "OB DISCHRG", true, false},
        {"on line and on battery at once", "ups1", "OL OB", "OL", true, false},
        {"a unit whose readings went stale", "ups1", "OL", "OL", false, false},
        {"a virtual UPS whose readings went stale", "rack", "OL", "OL", false, false},
        {"an entry the gateway does not know", "ghost", "OL", "OL", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        UpsmonRegistry registry;
        const Entries entries{virtual_ups, registry};
        const auto readings = [&] {
            store("ups1", vars({{"ups.status", row.ups1}}));
            store("ups2", vars({{"ups.status", row.ups2}}));
        };
        const auto check = [&] {
            asio::co_spawn(io_, check_fsd_latches(*state_, entries), asio::use_future).get();
        };
        readings();
        registry.set_fsd(row.entry, state_->now());
        check();  // the hold starts when a check finds every unit on line
        advance_clock(kFsdHold - 1s);
        if (row.fresh) readings();
        check();
        EXPECT_TRUE(registry.any_fsd());
        advance_clock(1s);
        check();
        EXPECT_EQ(registry.any_fsd(), !row.released);
    }
}

TEST_F(CommandTable, ConnectionEnds) {
    const auto port = start_with({}, {});
    ASSERT_NE(port, 0);
    struct End {
        const char* name;
        std::string send;
        bool close_write;   // half-close after sending
        std::string reply;  // exact bytes before the end of stream
    } ends[] = {
        {"LOGOUT", "LOGOUT\n", false, "OK Goodbye\n"},
        {"LOGOUT, pipelined line dropped", "LOGOUT\nVER\n", false, "OK Goodbye\n"},
        {"last line without line feed", "VER", true, kVer},
        {"client closes", "", true, ""},
        {"line of the longest length", std::string(kMaxRequestLine, 'A') + "\n", true, kUnknown},
        {"endless line, then the end", std::string(64 * 1024, 'A'), true, kInvalid},
    };
    for (const auto& e : ends) {
        SCOPED_TRACE(e.name);
        sink_->clear();
        Client c(port);
        ASSERT_TRUE(c.connected());
        c.send(e.send);
        if (e.close_write) c.shutdown_write();
        EXPECT_EQ(c.read_exact(e.reply.size()), e.reply);
        EXPECT_TRUE(c.closed_by_server());
        // Once the connection's task has ended, every line it logs is in.
        EXPECT_TRUE(wait_connections_closed());
        EXPECT_FALSE(sink_->has(spdlog::level::err, "Error handling connection"));
    }
    EXPECT_TRUE(
        sink_->has(spdlog::level::debug, "NUT Emulator: Accepted connection from 127.0.0.1:"));
}

// ---------------------------------------------------------------------------
// Virtual UPS entries

class VirtualUps : public EmulatorFixture {
  protected:
    virtual std::string mode() const { return "passive"; }

    void SetUp() override {
        EmulatorFixture::SetUp();
        make_state(
            {.devices = {{"a", 0}, {"b", 0}, {"c", 0}, {"nocache", 0}},
             .tags = {{"a", {"a"}},
                      {"b", {"b"}},
                      {"c", {"c"}},
                      {"nocache", {"nocache"}},
                      {"ab", {"a", "b"}},
                      {"bc", {"b", "c"}},
                      {"none", {}},
                      {"withfail", {"a", "nocache"}}},
             .cache = {{"a", vars({{"ups.status", "OL"},
                                   {"battery.charge", "80"},
                                   {"battery.runtime", "1200"},
                                   {"device.model", "Alpha"}})},
                       {"b", vars({{"ups.status", "OB DISCHRG"},
                                   {"battery.charge", "40"},
                                   {"battery.runtime", "600"},
                                   {"device.model", "Bravo \"B\" \\ #2"},
                                   {"input.voltage", "230"},
                                   {"Zeta", "upper"},
                                   {"device.serial", "0230"}})},
                       {"c", vars({{"ups.status", "OB DISCHRG LB"}, {"battery.charge", "10"}})}},
             .mode = mode()});
        NutEmulatorConfig cfg;
        cfg.virtual_ups = {
            {.name = "rack", .tag = "ab"},
            {.name = "rack_strict", .tag = "ab", .strict = true},
            {.name = "crit", .tag = "bc", .strict = true},
            {.name = "empty", .tag = "none", .description = "No \"devices\"\r\n\\ here"},
            {.name = "ghost", .tag = "missing"},
            {.name = "a", .tag = "missing"},  // falls back to device a
            {.name = "dup", .tag = "a"},
            {.name = "dup", .tag = "b"},  // shadowed by the first dup
            {.name = "failing", .tag = "withfail"},
        };
        port_ = start(std::move(cfg));
        ASSERT_NE(port_, 0);
    }

    std::uint16_t port_ = 0;
};

TEST_F(VirtualUps, GetVar) {
    const std::vector<Step> steps = {
        // Not strict: one device online is enough; b has the lowest charge.
        {"GET VAR rack ups.status\n", "VAR rack ups.status \"OL\"\n"},
        {"GET VAR rack battery.charge\n", "VAR rack battery.charge \"40.0\"\n"},
        {"GET VAR rack battery.runtime\n", "VAR rack battery.runtime \"600.0\"\n"},
        {"GET VAR rack ups.id\n", "VAR rack ups.id \"b\"\n"},
        {"GET VAR rack input.voltage\n", "VAR rack input.voltage \"230.0\"\n"},
        {"GET VAR rack device.serial\n", "VAR rack device.serial \"230.0\"\n"},
        // Quotes and backslashes are escaped so that clients read them back.
        {"GET VAR rack device.model\n", "VAR rack device.model \"Bravo \\\"B\\\" \\\\ \\#2\"\n"},
        {"GET VAR b device.model\n", "VAR b device.model \"Bravo \\\"B\\\" \\\\ \\#2\"\n"},
        {"GET VAR rack nope\n", "ERR VAR-NOT-SUPPORTED\n"},
        {"REQ ups.status@rack\n", "VAR rack ups.status \"OL\"\n"},
        // Strict: b is on battery, so the chassis reports its status.
        {"GET VAR rack_strict ups.status\n", "VAR rack_strict ups.status \"OB DISCHRG\"\n"},
        // Critical: the low unit's own status, which upsmon acts on.
        {"GET VAR crit ups.status\n", "VAR crit ups.status \"OB DISCHRG LB\"\n"},
        {"GET VAR crit battery.charge\n", "VAR crit battery.charge \"10.0\"\n"},
        {"GET VAR crit ups.id\n", "VAR crit ups.id \"c\"\n"},
        // Empty tag: only the aggregate defaults.
        {"GET VAR empty battery.charge\n", "VAR empty battery.charge \"101.0\"\n"},
        {"GET VAR empty ups.status\n", "VAR empty ups.status \"OL\"\n"},
        {"GET VAR empty ups.id\n", "ERR VAR-NOT-SUPPORTED\n"},
        // Missing tag: answered as a real device of that name.
        {"GET VAR ghost ups.status\n", "ERR UNKNOWN-UPS\n"},
        {"GET VAR a battery.charge\n", "VAR a battery.charge \"80\"\n"},
        // The first of two entries with the same name answers.
        {"GET VAR dup ups.id\n", "VAR dup ups.id \"a\"\n"},
        // A unit that cannot be read is no supply (it was last seen without
        // a status): the virtual UPS answers from the others.
        {"GET VAR failing ups.status\n", "VAR failing ups.status \"OL\"\n"},
        {"GET VAR nocache ups.status\n", "ERR UNKNOWN-UPS\n"},
        // Real devices report the upstream texts unchanged.
        {"GET VAR b battery.charge\n", "VAR b battery.charge \"40\"\n"},
        {"GET VAR b nope\n", "ERR VAR-NOT-SUPPORTED\n"},
    };
    play(port_, steps, "virtual GET VAR");
}

// The LIST VAR replies of the VirtualUps fixture's state.
const std::string kRackList =
    "BEGIN LIST VAR rack\n"
    "VAR rack Zeta \"upper\"\n"
    "VAR rack battery.charge \"40.0\"\n"
    "VAR rack battery.runtime \"600.0\"\n"
    "VAR rack device.model \"Bravo \\\"B\\\" \\\\ \\#2\"\n"
    "VAR rack device.serial \"230.0\"\n"
    "VAR rack input.voltage \"230.0\"\n"
    "VAR rack ups.id \"b\"\n"
    "VAR rack ups.status \"OL\"\n"
    "END LIST VAR rack\n";

std::vector<Step> virtual_list_var_steps() {
    const std::string empty =
        "BEGIN LIST VAR empty\n"
        "VAR empty battery.charge \"101.0\"\n"
        "VAR empty ups.status \"OL\"\n"
        "END LIST VAR empty\n";
    const std::string a =
        "BEGIN LIST VAR a\n"
        "VAR a battery.charge \"80\"\n"
        "VAR a battery.runtime \"1200\"\n"
        "VAR a device.model \"Alpha\"\n"
        "VAR a ups.status \"OL\"\n"
        "END LIST VAR a\n";
    return {
        {"LIST VAR rack\n", kRackList},
        {"LISTVARS rack\n", kRackList},
        {"LIST VAR empty\n", empty},
        {"LIST VAR a\n", a},
        {"LIST VAR ghost\n", "ERR UNKNOWN-UPS\n"},
        {"LIST VAR failing\n",
         "BEGIN LIST VAR failing\n"
         "VAR failing battery.charge \"80.0\"\n"
         "VAR failing battery.runtime \"1200.0\"\n"
         "VAR failing device.model \"Alpha\"\n"
         "VAR failing ups.id \"a\"\n"
         "VAR failing ups.status \"OL\"\n"
         "END LIST VAR failing\n"},
    };
}

TEST_F(VirtualUps, ListVarAndListUps) {
    Client c(port_);
    ASSERT_TRUE(c.connected());
    play(port_, virtual_list_var_steps(), "virtual LIST VAR");

    // Virtual entries first in configuration order (duplicates as
    // configured), then real devices not shadowed by a virtual name.
    c.send("LIST UPS\n");
    const std::string head =
        "BEGIN LIST UPS\n"
        "UPS rack \"Virtual UPS\"\n"
        "UPS rack_strict \"Virtual UPS\"\n"
        "UPS crit \"Virtual UPS\"\n"
        "UPS empty \"No \\\"devices\\\"  \\\\ here\"\n"
        "UPS ghost \"Virtual UPS\"\n"
        "UPS a \"Virtual UPS\"\n"
        "UPS dup \"Virtual UPS\"\n"
        "UPS dup \"Virtual UPS\"\n"
        "UPS failing \"Virtual UPS\"\n";
    EXPECT_EQ(c.read_exact(head.size()), head);
    std::vector<std::string> real;
    for (;;) {
        auto line = c.read_line();
        if (line.empty() || line == "END LIST UPS\n") {
            EXPECT_EQ(line, "END LIST UPS\n");
            break;
        }
        real.push_back(line);
    }
    std::sort(real.begin(), real.end());
    EXPECT_EQ(real, (std::vector<std::string>{"UPS b \"Real Device\"\n", "UPS c \"Real Device\"\n",
                                              "UPS nocache \"Real Device\"\n"}));
}

// Active mode: the replies are rendered once and served again until the
// cache changes or a value they were made from expires.
class VirtualUpsKept : public VirtualUps {
  protected:
    std::string mode() const override { return "active"; }
};

TEST_F(VirtualUpsKept, SameBytesAndChangesShowInTheNextReply) {
    // Twice over: the second round comes from the kept replies.
    auto steps = virtual_list_var_steps();
    const auto once = steps;
    steps.insert(steps.end(), once.begin(), once.end());
    play(port_, steps, "kept LIST VAR");

    Client c(port_);
    ASSERT_TRUE(c.connected());
    const auto list_var = [&c](const std::string& ups) {
        c.send("LIST VAR " + ups + "\n");
        std::string reply;
        for (;;) {
            auto line = c.read_line();
            reply += line;
            if (line.empty() || line.starts_with("END ") || line.starts_with("ERR ")) break;
        }
        return reply;
    };
    EXPECT_EQ(list_var("rack"), kRackList);

    // A new reading of b shows in the next reply of b and of the rack.
    store("b", vars({{"ups.status", "OB DISCHRG"}, {"battery.charge", "30"}}));
    EXPECT_EQ(list_var("b"),
              "BEGIN LIST VAR b\n"
              "VAR b battery.charge \"30\"\n"
              "VAR b ups.status \"OB DISCHRG\"\n"
              "END LIST VAR b\n");
    EXPECT_EQ(list_var("rack"),
              "BEGIN LIST VAR rack\n"
              "VAR rack battery.charge \"30.0\"\n"
              "VAR rack ups.id \"b\"\n"
              "VAR rack ups.status \"OL\"\n"
              "END LIST VAR rack\n");

    // Past the time to live, the kept replies are not served: the lookups
    // run again and, with no upstream server to ask, fail: the virtual UPS
    // has no unit left to read.
    advance_clock(std::chrono::seconds(13));
    EXPECT_EQ(list_var("rack"), "ERR DATA-STALE\n");
    EXPECT_EQ(list_var("a"), "ERR UNKNOWN-UPS\n");
}

TEST_F(VirtualUps, LargeRepliesAmongShortAndPipelinedRequests) {
    // A LIST VAR far larger than one buffer still comes complete.
    UpsVariables big;
    for (int i = 0; i < 2000; ++i) big.emplace("x.var" + std::to_string(10000 + i), "v");
    auto task = [](std::shared_ptr<AppState> s, UpsVariables v) -> Task<void> {
        // One statement per step: g++ 12 mishandles temporaries that share a
        // full expression with co_await.
        DeviceMap devices{{"big", 0}};
        TagMap tags;
        co_await s->replace_inventory(std::move(devices), std::move(tags));
        co_await s->store_reading("big", std::move(v), Clock::now());
    };
    asio::co_spawn(io_, task(state_, std::move(big)), asio::use_future).get();

    std::string want = "BEGIN LIST VAR big\n";
    for (int i = 0; i < 2000; ++i) want += "VAR big x.var" + std::to_string(10000 + i) + " \"v\"\n";
    want += "END LIST VAR big\n";
    play(port_, {{"LIST VAR big\n", want}}, "large list");

    // A connection that has sent a large reply answers short requests and
    // large ones after it, and requests sent together (many reads' worth,
    // lines split between reads) in order.
    std::string burst, burst_replies;
    for (int i = 0; i < 40; ++i) {
        burst += "GET VAR big x.var10007\nVER\nGET VAR big nope\n";
        burst_replies += "VAR big x.var10007 \"v\"\n" + kVer + "ERR VAR-NOT-SUPPORTED\n";
        if (i == 20) {
            burst += "LIST VAR big\n";
            burst_replies += want;
        }
    }
    play(port_,
         {{"LIST VAR big\n", want},
          {"GET VAR big x.var11999\n", "VAR big x.var11999 \"v\"\n"},
          {burst, burst_replies},
          {"LIST VAR big\n", want}},
         "large replies among short and pipelined requests");
}

// ---------------------------------------------------------------------------
// Listener

TEST_F(EmulatorFixture, StopClosesListenerAndConnections) {
    make_state({});
    const auto port = start(NutEmulatorConfig{});
    ASSERT_NE(port, 0);
    Client idle(port);
    ASSERT_TRUE(idle.connected());
    idle.send("VER\n");
    ASSERT_EQ(idle.read_line(), kVer);

    server_->stop();
    ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(idle.closed_by_server());
    Client late(port);
    EXPECT_FALSE(late.connected());
    EXPECT_TRUE(wait_connections_closed());
    EXPECT_FALSE(sink_->has(spdlog::level::err, "Error handling connection"));
}

// Beyond the cap a client reads the refusal and the end of the stream, one
// line is logged for the lot, and a freed place is taken by the next client.
TEST_F(EmulatorFixture, ConnectionCapRefusesAndRecovers) {
    make_state({});
    NutEmulatorConfig cfg;
    cfg.max_connections = 2;
    cfg.max_connections_per_address = 2;  // every client comes from 127.0.0.1
    const auto port = start(cfg);
    ASSERT_NE(port, 0);
    auto a = std::make_unique<Client>(port);
    Client b(port);
    for (Client* c : {a.get(), &b}) {
        c->send("VER\n");
        ASSERT_EQ(c->read_line(), kVer);  // both hold a place now
    }
    for (int i = 0; i < 3; ++i) {
        Client refused(port);
        ASSERT_TRUE(refused.connected());
        EXPECT_EQ(refused.read_line(), std::string(kConnectionRefusedReply));
        EXPECT_TRUE(refused.closed_by_server());
    }
    int refusal_lines = 0;
    for (const auto& l : sink_->lines())
        refusal_lines += l.text.find("connection limit of 2 reached") != std::string::npos;
    EXPECT_EQ(refusal_lines, 1);
    EXPECT_TRUE(sink_->has(spdlog::level::warn,
                           "NUT Emulator: connection limit of 2 reached; refused connection from "
                           "127.0.0.1:"));

    // The emulator frees the place once it has seen the client go.
    a.reset();
    bool served = false;
    for (int i = 0; i < 500 && !served; ++i) {
        Client next(port);
        next.send("VER\n");
        served = next.read_line() == kVer;
        if (!served) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(served);
    b.send("VER\n");
    EXPECT_EQ(b.read_line(), kVer);
}

// A unit whose server says it has no data answers the server's word at once
// (not what was cached) and stays listed; a virtual UPS judges it as upsmon
// would: last seen on battery, critical; last seen on line, no supply, and
// with nothing left to read the virtual UPS is silent too.
TEST_F(EmulatorFixture, SilentUnitsAnswerTheServersWord) {
    make_state({.devices = {{"lost_ob", 0}, {"lost_ol", 0}, {"ok", 0}},
                .tags = {{"ob", {"lost_ob"}}, {"ol", {"lost_ol"}}, {"mixed", {"lost_ol", "ok"}}},
                .cache = {{"lost_ob", vars({{"ups.status", "OB DISCHRG"}})},
                          {"lost_ol", vars({{"ups.status", "OL"}})},
                          {"ok", vars({{"ups.status", "OB DISCHRG"}})}}});
    std::vector<std::pair<std::string, Silence>> silent{{"lost_ob", Silence::data_stale},
                                                        {"lost_ol", Silence::driver_not_connected}};
    auto silence = [](std::shared_ptr<AppState> s,
                      std::vector<std::pair<std::string, Silence>> units) -> Task<void> {
        co_await s->store().mark_silent(std::move(units), s->now());
    };
    asio::co_spawn(io_, silence(state_, std::move(silent)), asio::use_future).get();
    NutEmulatorConfig cfg;
    cfg.virtual_ups = {VirtualUpsConfig{.name = "v_ob", .tag = "ob"},
                       VirtualUpsConfig{.name = "v_ol", .tag = "ol"},
                       VirtualUpsConfig{.name = "v_mixed", .tag = "mixed"}};
    const auto port = start(cfg);
    ASSERT_NE(port, 0);
    play(port,
         {{"GET VAR lost_ob ups.status\n", "ERR DATA-STALE\n"},
          {"LIST VAR lost_ob\n", "ERR DATA-STALE\n"},
          {"GET VAR lost_ol ups.status\n", "ERR DRIVER-NOT-CONNECTED\n"},
          {"GET VAR v_ob ups.status\n", "VAR v_ob ups.status \"OB DISCHRG LB\"\n"},
          {"GET VAR v_ol ups.status\n", "ERR DATA-STALE\n"},
          {"LIST VAR v_ol\n", "ERR DATA-STALE\n"},
          {"GET VAR v_mixed ups.status\n", "VAR v_mixed ups.status \"OB DISCHRG\"\n"}},
         "silent units");
    Client c(port);
    c.send("LIST UPS\n");
    std::string list;
    for (std::string line; (line = c.read_line()) != "" && line != "END LIST UPS\n";) list += line;
    EXPECT_NE(list.find("UPS lost_ob \"Real Device\"\n"), std::string::npos) << list;
    EXPECT_NE(list.find("UPS lost_ol \"Real Device\"\n"), std::string::npos) << list;
}

// One address holds at most its share (half the cap by default). At the
// share a newcomer takes the place of the address's connection that never
// asked for anything, once that one has waited its second, and never of the
// one that completed a request.
TEST_F(EmulatorFixture, ShareOfOneAddressClosesTheSilentOneFirst) {
    make_state({});
    NutEmulatorConfig cfg;
    cfg.max_connections = 4;
    const auto port = start(cfg);
    ASSERT_NE(port, 0);
    Client poller(port);
    poller.send("VER\n");
    ASSERT_EQ(poller.read_line(), kVer);
    Client silent(port);
    // Until the silent one has waited its second, newcomers are refused.
    std::string seen;
    for (int i = 0; i < 500; ++i) {
        Client next(port);
        next.send("VER\n");
        seen = next.read_line();
        if (seen == kVer) break;
        ASSERT_EQ(seen, std::string(kConnectionRefusedReply));
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(seen, kVer);
    EXPECT_TRUE(silent.closed_by_server());
    poller.send("VER\n");
    EXPECT_EQ(poller.read_line(), kVer);
    EXPECT_TRUE(sink_->has(spdlog::level::warn,
                           "NUT Emulator: limit of 2 connections per address reached; closed the "
                           "connection idle longest to admit 127.0.0.1:"));
}

TEST_F(EmulatorFixture, BindFailureLogsAndReturns) {
    make_state({});
    // Hold a port with a plain listener.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const auto port = ntohs(a.sin_port);

    NutEmulatorConfig cfg;
    cfg.port = port;
    EXPECT_EQ(start_emulator(io_.get_executor(), cfg, state_, "127.0.0.1"), nullptr);
    EXPECT_TRUE(sink_->has(
        spdlog::level::err,
        "Failed to bind to 127.0.0.1:" + std::to_string(port) + ": Address already in use"));
    ::close(fd);
}

TEST_F(EmulatorFixture, RunEmulatorListensOnAllInterfaces) {
    make_state({});
    // Find a free port, then let run_emulator take it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const auto port = ntohs(a.sin_port);
    ::close(fd);

    NutEmulatorConfig cfg;
    cfg.port = port;
    server_ = start_emulator(io_.get_executor(), cfg, state_);
    ASSERT_NE(server_, nullptr);
    served_ = asio::co_spawn(io_, server_->serve(), asio::use_future);
    std::unique_ptr<Client> c;
    for (int i = 0; i < 200; ++i) {
        c = std::make_unique<Client>(port);
        if (c->connected()) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(c->connected());
    c->send("VER\n");
    EXPECT_EQ(c->read_line(), kVer);
    EXPECT_TRUE(sink_->has(spdlog::level::info,
                           "Starting NUT Emulator on 0.0.0.0:" + std::to_string(port)));
}

TEST_F(EmulatorFixture, StopBeforeServeReturnsAtOnce) {
    make_state({});
    NutEmulatorConfig cfg;
    cfg.port = 0;
    server_ = start_emulator(io_.get_executor(), cfg, state_, "127.0.0.1");
    ASSERT_NE(server_, nullptr);
    server_->stop();
    served_ = asio::co_spawn(io_, server_->serve(), asio::use_future);
    EXPECT_EQ(served_.wait_for(5s), std::future_status::ready);
}

}  // namespace
