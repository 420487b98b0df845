// Discovery, lookup (cache, retries, reconnects), the refresh cycle and the
// poller, against scripted upstream servers.
#include "state/app_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "support/fake_nut_server.hpp"
#include "support/run_task.hpp"

using namespace vh;
using vh::test::FakeNutServer;
using vh::test::run_task;
using namespace std::chrono_literals;

namespace {

NutServerSettings server_at(const FakeNutServer& s,
                            std::optional<std::vector<std::string>> tags = {}) {
    NutServerSettings n;
    n.host = "127.0.0.1";
    n.port = s.port();
    n.tags = std::move(tags);
    return n;
}

struct StateFixture : ::testing::Test {
    boost::asio::io_context io;
    FakeNutServer a, b;
    std::shared_ptr<AppState> state;

    void make_state(std::vector<NutServerSettings> servers, std::uint64_t poll = 10) {
        Settings s;
        s.nut_servers = std::move(servers);
        s.server.poll_interval = poll;
        s.server.upstream_read_timeout_ms = 500;
        s.server.upstream_connect_timeout_ms = 500;
        state = std::make_shared<AppState>(io.get_executor(), std::move(s), "0.1.42");
    }
    DeviceMap device_map() { return run_task(io, state->inventory()).devices; }
    TagMap tag_map() { return run_task(io, state->inventory()).tags; }
    DeviceCache cache() {
        DeviceCache out;
        for (auto& u : run_task(io, state->cached_units()))
            out[u.name] = CachedDevice{u.variables, u.fetched_at, u.silence};
        return out;
    }
    bool connected(std::size_t server) {
        return run_task(io, state->server_statuses()).at(server).connected;
    }
    Result<UpsReading> lookup(const std::string& name, Freshness freshness = Freshness::cached_ok) {
        return run_task(io, state->lookup_device(name, freshness));
    }
};

}  // namespace

TEST_F(StateFixture, DiscoveryBuildsDeviceAndTagMaps) {
    a.devices = {{"ups1", {}}, {"ups2", {}}, {"shared", {}}};
    b.devices = {{"ups3", {}}, {"shared", {}}};
    FakeNutServer down;
    auto dead = server_at(down);
    down.stop();
    make_state(
        {server_at(a), dead, server_at(b, std::vector<std::string>{"rack1", "critical", "ups3"})});
    run_task(io, state->discover_devices());

    // The same name on two servers: the first keeps it, b's unit is renamed.
    const std::string b_shared = "shared-127.0.0.1-" + std::to_string(b.port());
    const DeviceMap want_devices = {
        {"ups1", 0}, {"ups2", 0}, {"shared", 0}, {b_shared, 2}, {"ups3", 2}};
    EXPECT_EQ(device_map(), want_devices);
    const TagMap want_tags = {
        {"ups1", {"ups1"}},
        {"ups2", {"ups2"}},
        {"shared", {"shared"}},
        {b_shared, {b_shared}},
        // Server b's configured tag "ups3" also collects every device of b.
        {"ups3", {b_shared, "ups3", "ups3"}},
        {"rack1", {b_shared, "ups3"}},
        {"critical", {b_shared, "ups3"}},
    };
    EXPECT_EQ(tag_map(), want_tags);
    EXPECT_TRUE(connected(0));
    EXPECT_FALSE(connected(1));
}

TEST_F(StateFixture, DiscoveryDropsConnectionWhenListFails) {
    a.script = [](int, const std::string&) { return FakeNutServer::Reply{"ERR ACCESS-DENIED\n"}; };
    make_state({server_at(a)});
    run_task(io, state->discover_devices());
    EXPECT_TRUE(device_map().empty());
    EXPECT_FALSE(connected(0));
}

TEST_F(StateFixture, LookupServesFreshCacheAndFetchesWhenExpired) {
    a.devices = {{"ups1", {{"battery.charge", "100"}}}};
    make_state({server_at(a)}, 10);
    auto t = Clock::now();
    state->now = [&t] { return t; };
    run_task(io, state->discover_devices());

    auto live = lookup("ups1");
    ASSERT_TRUE(live.ok()) << live.error().message;
    EXPECT_EQ(live->cached, false);
    EXPECT_EQ(live->source_server, "127.0.0.1");
    EXPECT_EQ(live->variables->at("battery.charge"), "100");
    EXPECT_EQ(a.count("LIST VAR ups1"), 1);

    a.devices["ups1"]["battery.charge"] = "90";
    t += 11900ms;  // younger than the 12 s time to live
    auto cached = lookup("ups1");
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ(cached->cached, true);
    EXPECT_FALSE(cached->source_server.has_value());
    EXPECT_EQ(cached->variables->at("battery.charge"), "100");
    EXPECT_EQ(a.count("LIST VAR ups1"), 1);

    t += 100ms;  // exactly 12 s: expired
    auto refreshed = lookup("ups1");
    ASSERT_TRUE(refreshed.ok());
    EXPECT_EQ(refreshed->cached, false);
    EXPECT_EQ(refreshed->variables->at("battery.charge"), "90");

    // The refresh flag bypasses even a fresh entry.
    auto forced = lookup("ups1", Freshness::live);
    ASSERT_TRUE(forced.ok());
    EXPECT_EQ(forced->cached, false);
    EXPECT_EQ(a.count("LIST VAR ups1"), 3);
}

TEST_F(StateFixture, LookupErrors) {
    a.devices = {{"ups1", {}}};
    make_state({server_at(a)});
    run_task(io, state->discover_devices());
    EXPECT_EQ(lookup("nope").error().message, "UPS 'nope' not found");
    EXPECT_TRUE(is_unknown_device(lookup("nope").error()));

    // An error reply in words ends the lookup at once: no second attempt.
    a.script = [](int, const std::string& l) {
        return FakeNutServer::Reply{l.rfind("LIST VAR", 0) == 0 ? "ERR UNKNOWN-UPS\n" : "OK\n"};
    };
    auto r = lookup("ups1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "NUT Error: ERR UNKNOWN-UPS");
    EXPECT_EQ(a.count("LIST VAR ups1"), 1);
    EXPECT_FALSE(connected(0));
    EXPECT_TRUE(cache().empty());
}

TEST_F(StateFixture, LookupRetriesOnBrokenSequence) {
    a.devices = {{"ups1", {{"ups.status", "OL"}}}};
    make_state({server_at(a)});
    run_task(io, state->discover_devices());

    // A leftover line on the first connection, clean on the second.
    a.script = [this](int conn, const std::string& l) {
        if (conn == 0 && l.rfind("LIST VAR", 0) == 0)
            return FakeNutServer::Reply{"VAR stale line\n"};
        return a.answer(l);
    };
    auto ok = lookup("ups1");
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_EQ(a.connections(), 2);  // the discovery connection, then one reconnect

    // Three unexpected first lines in a row: two reconnects, third error returned.
    a.script = [](int, const std::string& l) {
        return FakeNutServer::Reply{l.rfind("LIST VAR", 0) == 0 ? "huh\n" : "OK\n"};
    };
    const int before = a.connections();
    auto bad = lookup("ups1", Freshness::live);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "Unexpected response to LIST VAR: huh");
    EXPECT_EQ(a.connections() - before, 2);
    EXPECT_FALSE(connected(0));
}

TEST_F(StateFixture, LookupSurvivesServerClosingIdleConnection) {
    a.devices = {{"ups1", {{"ups.status", "OL"}}}};
    make_state({server_at(a)});
    run_task(io, state->discover_devices());
    ASSERT_TRUE(lookup("ups1", Freshness::live).ok());
    for (int round = 0; round < 3; ++round) {
        a.close_clients();
        std::this_thread::sleep_for(50ms);
        auto r = lookup("ups1", Freshness::live);
        ASSERT_TRUE(r.ok()) << "round " << round << ": " << r.error().message;
    }
}

TEST_F(StateFixture, LookupReturnsConnectError) {
    FakeNutServer gone;
    auto s = server_at(gone);
    make_state({s});
    run_task(io, state->replace_inventory({{"ups1", 0}}, {}));
    gone.stop();
    auto r = lookup("ups1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Failed to connect to NUT server");
}

TEST_F(StateFixture, RefreshCachesEveryListedDevice) {
    a.devices = {{"ups1", {{"ups.status", "OL"}}}, {"ups2", {{"ups.status", "OB DISCHRG"}}}};
    b.devices = {{"late", {{"ups.status", "OL"}}}};
    make_state({server_at(a), server_at(b)});
    run_task(io, state->refresh_cache());
    auto c = cache();
    EXPECT_EQ(c.size(), 3u);
    EXPECT_EQ(c.at("late").variables->at("ups.status"), "OL");
    EXPECT_TRUE(run_task(io, state->has_alert()));

    a.devices["ups2"]["ups.status"] = "OL CHRG";
    run_task(io, state->refresh_cache());
    EXPECT_FALSE(run_task(io, state->has_alert()));
}

TEST_F(StateFixture, UpstreamWritesMoveTheGeneration) {
    // What rendered answers rely on: discovery, a live lookup and a refresh
    // cycle each change the generation after they write.
    a.devices = {{"ups1", {{"ups.status", "OL"}}}};
    make_state({server_at(a)});
    auto g = state->store().generation();
    const auto moved = [&] {
        const auto now = state->store().generation();
        const bool changed = now != g;
        g = now;
        return changed;
    };
    run_task(io, state->discover_devices());
    EXPECT_TRUE(moved()) << "discovery";
    ASSERT_TRUE(lookup("ups1").ok());
    EXPECT_TRUE(moved()) << "live lookup";
    ASSERT_TRUE(lookup("ups1").ok());
    EXPECT_FALSE(moved()) << "cached lookup";
    run_task(io, state->refresh_cache());
    EXPECT_TRUE(moved()) << "refresh";
    a.devices.erase("ups1");
    run_task(io, state->refresh_cache());
    EXPECT_TRUE(moved()) << "unit left";
    EXPECT_TRUE(cache().empty());
}

TEST_F(StateFixture, RefreshReconnectsAfterGarbledListAndStopsAfterDeviceFailure) {
    a.devices = {{"a1", {{"ups.status", "OL"}}}, {"a2", {{"ups.status", "OL"}}}};
    make_state({server_at(a)});
    // First LIST UPS garbled; the cycle reconnects and fetches both devices.
    a.script = [this](int conn, const std::string& l) {
        if (conn == 0 && l == "LIST UPS") return FakeNutServer::Reply{"what\n"};
        return a.answer(l);
    };
    run_task(io, state->refresh_cache());
    EXPECT_EQ(cache().size(), 2u);
    EXPECT_EQ(a.connections(), 2);

    // A device failure that breaks the exchange drops the connection and
    // skips the rest of the server.
    a.script = [this](int, const std::string& l) {
        if (l == "LIST VAR a1") return FakeNutServer::Reply{"what\n"};
        return a.answer(l);
    };
    const auto before = cache().at("a2").fetched_at;
    state->now = [] { return Clock::now() + 1h; };
    run_task(io, state->refresh_cache());
    EXPECT_EQ(cache().at("a2").fetched_at, before);
    EXPECT_FALSE(connected(0));
}

// The server's own word that it has no data for a unit (ERR DATA-STALE,
// ERR DRIVER-NOT-CONNECTED): the unit reads as silent at once, its last
// variables kept; the server's other units are fetched on the same
// connection; a later answer makes it current again.
TEST_F(StateFixture, ServerSaysStaleTheUnitReadsSilentAtOnce) {
    a.devices = {{"a1", {{"ups.status", "OB DISCHRG"}}}, {"a2", {{"ups.status", "OL"}}}};
    make_state({server_at(a)});
    run_task(io, state->refresh_cache());
    for (const auto& [reply, silence] :
         {std::pair{"ERR DATA-STALE\n", Silence::data_stale},
          std::pair{"ERR DRIVER-NOT-CONNECTED\n", Silence::driver_not_connected}}) {
        SCOPED_TRACE(reply);
        a.script = [this, reply = std::string(reply)](int, const std::string& l) {
            if (l == "LIST VAR a1") return FakeNutServer::Reply{reply};
            return a.answer(l);
        };
        const int connections = a.connections();
        run_task(io, state->refresh_cache());
        EXPECT_TRUE(connected(0));
        EXPECT_EQ(a.connections(), connections);
        const auto entry = cache().at("a1");
        EXPECT_EQ(entry.silence, silence);
        EXPECT_EQ(entry.variables->at("ups.status"), "OB DISCHRG");  // last seen
        EXPECT_EQ(cache().at("a2").silence, Silence::none);
        const auto now = state->cached_now("a1");
        EXPECT_EQ(now.kind, CachedNow::Kind::silent);
        EXPECT_EQ(now.silence, silence);
        // Not served from the cache, and not fetched again while current.
        const int asked = a.count("LIST VAR a1");
        const auto read = run_task(io, state->read_unit("a1", 1h));
        EXPECT_EQ(read.kind, UnitRead::Kind::silent);
        EXPECT_EQ(read.silence, silence);
        EXPECT_EQ(a.count("LIST VAR a1"), asked);
    }
    a.script = nullptr;
    run_task(io, state->refresh_cache());
    EXPECT_EQ(cache().at("a1").silence, Silence::none);
    EXPECT_EQ(run_task(io, state->read_unit("a1", 1h)).kind, UnitRead::Kind::current);
}

// A unit whose server stopped answering: what was read serves while it is
// younger than the time to live (a live fetch is tried once it is older than
// the reader's limit), then the unit reads DATA-STALE, and stays listed.
TEST_F(StateFixture, UnitOfASilentServerReadsStaleAfterItsTimeToLive) {
    a.devices = {{"a1", {{"ups.status", "OB DISCHRG"}}}};
    make_state({server_at(a)}, 10);
    auto t = Clock::now();
    state->now = [&t] { return t; };
    run_task(io, state->refresh_cache());
    a.stop();
    t += 5s;  // older than the reader's 2 s, younger than the 12 s time to live
    auto read = run_task(io, state->read_unit("a1", 2s));
    EXPECT_EQ(read.kind, UnitRead::Kind::current);
    EXPECT_EQ(read.variables->at("ups.status"), "OB DISCHRG");
    t += 7s;
    read = run_task(io, state->read_unit("a1", 2s));
    EXPECT_EQ(read.kind, UnitRead::Kind::silent);
    EXPECT_EQ(read.silence, Silence::data_stale);
    ASSERT_TRUE(read.variables);
    EXPECT_EQ(read.variables->at("ups.status"), "OB DISCHRG");
    EXPECT_TRUE(device_map().contains("a1"));
    EXPECT_EQ(run_task(io, state->read_unit("nope", 2s)).kind, UnitRead::Kind::unknown);
}

// Readers that find the entry older than their limit share one live fetch.
TEST_F(StateFixture, ReadersShareOneLiveFetch) {
    a.devices = {{"a1", {{"ups.status", "OL"}}}};
    make_state({server_at(a)}, 10);
    auto t = Clock::now();
    state->now = [&t] { return t; };
    run_task(io, state->refresh_cache());
    t += 3s;
    const int before = a.count("LIST VAR a1");
    int done = 0;
    for (int i = 0; i < 5; ++i)
        boost::asio::co_spawn(
            io,
            [](std::shared_ptr<AppState> s, int& n) -> Task<void> {
                auto r = co_await s->read_unit("a1", 2s);
                n += r.kind == UnitRead::Kind::current;
            }(state, done),
            boost::asio::detached);
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (done < 5 && std::chrono::steady_clock::now() < deadline) io.run_for(50ms);
    EXPECT_EQ(done, 5);
    EXPECT_EQ(a.count("LIST VAR a1"), before + 1);
}

TEST_F(StateFixture, HasAlertRules) {
    make_state({});
    struct Row {
        std::vector<std::pair<std::string, std::optional<std::string>>> statuses;
        bool alert;
    } rows[] = {
        {{}, false},
        {{{"a", "OL"}, {"b", "OL CHRG"}, {"c", "OL LB"}}, false},
        {{{"a", std::nullopt}}, false},
        {{{"a", "OL"}, {"b", "OB"}}, true},
        {{{"a", ""}}, true},
        {{{"a", "LB"}}, true},
    };
    for (const auto& row : rows) {
        make_state({});
        for (auto& [name, status] : row.statuses) {
            UpsVariables v{{"battery.charge", "50"}};
            if (status) v["ups.status"] = *status;
            run_task(io, state->store_reading(name, v, Clock::now()));
        }
        EXPECT_EQ(run_task(io, state->has_alert()), row.alert);
    }
}

TEST_F(StateFixture, PollerUsesAlertIntervalWhileOnBattery) {
    a.devices = {{"ups1", {{"ups.status", "OL"}}}};
    make_state({server_at(a)});
    boost::asio::co_spawn(io, run_poller(state, 3600, 0), boost::asio::detached);
    io.restart();
    io.run_for(300ms);
    EXPECT_EQ(a.count("LIST UPS"), 1);  // one cycle, then the long normal pause

    FakeNutServer c;
    c.devices = {{"ups9", {{"ups.status", "OB DISCHRG"}}}};
    make_state({server_at(c)});
    boost::asio::co_spawn(io, run_poller(state, 3600, 0), boost::asio::detached);
    io.restart();
    io.run_for(300ms);
    EXPECT_GT(c.count("LIST UPS"), 2);  // alert: cycles follow one another
    io.stop();
}

// Each server is polled by a task of its own: one that never answers holds
// back nobody else's polls.
TEST_F(StateFixture, HungServerDelaysNoOtherServersPolls) {
    a.devices = {{"hung", {{"ups.status", "OL"}}}};
    a.script = [](int, const std::string& l) {
        if (l == "LIST UPS") return FakeNutServer::Reply{"", false, true};
        return FakeNutServer::Reply{"OK\n"};
    };
    b.devices = {{"fine", {{"ups.status", "OL"}}}};
    Settings s;
    s.nut_servers = {server_at(a), server_at(b)};
    s.server.poll_interval = 0;
    s.server.upstream_read_timeout_ms = 60'000;  // longer than this test waits
    s.server.upstream_connect_timeout_ms = 500;
    state = std::make_shared<AppState>(io.get_executor(), std::move(s), "0.1.42");
    boost::asio::co_spawn(io, run_poller(state, 0, 0), boost::asio::detached);
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (b.count("LIST UPS") < 5 && std::chrono::steady_clock::now() < deadline) io.run_for(50ms);
    EXPECT_GE(b.count("LIST UPS"), 5);
    EXPECT_EQ(a.count("LIST UPS"), 1);  // still waiting for its first answer
    EXPECT_TRUE(cache().contains("fine"));
    io.stop();
}

TEST_F(StateFixture, CheckHealthStopsAtFirstFailedLookup) {
    a.devices = {{"ups1", {{"ups.status", "OL"}}}, {"ups3", {{"ups.status", "OL"}}}};
    make_state({server_at(a)});
    run_task(io, state->discover_devices());
    auto r = run_task(
        io, state->check_health({"ups1", "missing", "ups3"}, Freshness::cached_ok, Require::any));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "UPS 'missing' not found");
    EXPECT_EQ(a.count("LIST VAR ups3"), 0);
}

// Each successful LIST UPS is the truth for its server; a failing server
// keeps its units; a renamed unit is fetched from its own server by its own name.
TEST_F(StateFixture, ListingsKeepTheInventoryLive) {
    a.devices = {{"u1", {{"ups.status", "OL"}}}, {"u2", {{"ups.status", "OB"}}}};
    b.devices = {{"u1", {{"ups.status", "OL"}, {"ups.serial", "B-1"}}}};
    make_state({server_at(a), server_at(b, std::vector<std::string>{"labB"})});
    run_task(io, state->discover_devices());
    const std::string b_u1 = "u1-127.0.0.1-" + std::to_string(b.port());

    auto r = lookup(b_u1, Freshness::live);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->variables->at("ups.serial"), "B-1");
    EXPECT_EQ(b.count("LIST VAR u1"), 1);
    EXPECT_EQ(tag_map().at("labB"), std::vector<std::string>{b_u1});

    run_task(io, state->refresh_cache());
    EXPECT_TRUE(cache().contains("u2"));
    EXPECT_TRUE(run_task(io, state->has_alert()));

    // u2 leaves, u3 joins: map, tags and cache follow.
    a.devices.erase("u2");
    a.devices["u3"] = {{"ups.status", "OL"}};
    run_task(io, state->refresh_cache());
    const DeviceMap want = {{"u1", 0}, {"u3", 0}, {b_u1, 1}};
    EXPECT_EQ(device_map(), want);
    EXPECT_FALSE(tag_map().contains("u2"));
    EXPECT_FALSE(cache().contains("u2"));
    EXPECT_FALSE(run_task(io, state->has_alert()));

    // A server that fails a cycle keeps its units.
    b.stop();
    run_task(io, state->refresh_cache());
    EXPECT_EQ(device_map(), want);
}

// Values older than the time to live are not current: no alert from them.
TEST_F(StateFixture, StaleEntriesRaiseNoAlert) {
    make_state({});
    run_task(io, state->store_reading("gone", {{"ups.status", "OB DISCHRG"}}, Clock::now() - 13s));
    EXPECT_FALSE(run_task(io, state->has_alert()));
    run_task(io, state->store_reading("here", {{"ups.status", "OB DISCHRG"}}, Clock::now() - 11s));
    EXPECT_TRUE(run_task(io, state->has_alert()));
    const auto current = run_task(io, state->current_units());
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current.front().name, "here");
}

// The on-the-spot lookup answers only what the cached lookup would answer
// from the cache; anything else is left to the awaited lookup.
TEST_F(StateFixture, CachedNowAnswersFromCurrentEntriesOnly) {
    make_state({}, 10);
    auto t = Clock::now();
    state->now = [&t] { return t; };
    run_task(io, state->replace_inventory({{"ups1", 0}, {"ups2", 0}}, {}));
    run_task(io, state->store_reading("ups1", {{"battery.charge", "97"}}, t));
    run_task(io, state->store_reading("stray", {{"battery.charge", "1"}}, t));

    const auto ups1 = state->cached_now("ups1");
    ASSERT_EQ(ups1.kind, CachedNow::Kind::current);
    EXPECT_EQ(ups1.variables->at("battery.charge"), "97");
    // In the device map but never fetched: the lookup must fetch it.
    EXPECT_EQ(state->cached_now("ups2").kind, CachedNow::Kind::would_wait);
    // Cached but not in the device map: unknown, as the awaited path says.
    EXPECT_EQ(state->cached_now("stray").kind, CachedNow::Kind::unknown_device);
    EXPECT_EQ(state->cached_now("nope").kind, CachedNow::Kind::unknown_device);

    t += 11900ms;  // still younger than the 12 s time to live
    EXPECT_EQ(state->cached_now("ups1").kind, CachedNow::Kind::current);
    t += 100ms;
    EXPECT_EQ(state->cached_now("ups1").kind, CachedNow::Kind::would_wait);

    // Writes show at once: a new reading, a device that leaves the map.
    run_task(io, state->store_reading("ups1", {{"battery.charge", "55"}}, t));
    run_task(io, state->store_reading("ups2", {{"battery.charge", "12"}}, t));
    EXPECT_EQ(state->cached_now("ups1").variables->at("battery.charge"), "55");
    EXPECT_EQ(state->cached_now("ups2").variables->at("battery.charge"), "12");
    run_task(io, state->replace_inventory({{"ups2", 0}}, {}));
    EXPECT_EQ(state->cached_now("ups1").kind, CachedNow::Kind::unknown_device);
    EXPECT_EQ(state->cached_now("ups2").kind, CachedNow::Kind::current);
}

// Each state has views of its own, also on a thread that asked an earlier
// state with the same generation.
TEST_F(StateFixture, CachedNowNeverAnswersFromAnotherState) {
    make_state({});
    run_task(io, state->replace_inventory({{"ups1", 0}}, {}));
    run_task(io, state->store_reading("ups1", {{"battery.charge", "97"}}, Clock::now()));
    ASSERT_EQ(state->cached_now("ups1").kind, CachedNow::Kind::current);
    state.reset();
    make_state({});
    run_task(io, state->replace_inventory({{"ups2", 0}}, {}));
    run_task(io, state->store_reading("ups2", {{"battery.charge", "12"}}, Clock::now()));
    EXPECT_EQ(state->cached_now("ups1").kind, CachedNow::Kind::unknown_device);
    EXPECT_EQ(state->cached_now("ups2").kind, CachedNow::Kind::current);
}

TEST_F(StateFixture, CommandsAreSentOnceWhateverTheConnectionDoes) {
    // A command must never run twice: a connection the server dropped while
    // idle is found out by a harmless question and renewed before the
    // command goes; a connection lost after the command went is reported as
    // such and the command is not sent again.
    struct Case {
        const char* name;
        bool drop_idle_connection;  // the server closed it before the command
        bool close_on_command;      // the server closes instead of answering
        bool ok;
    };
    for (const Case& c : {Case{"current connection", false, false, true},
                          Case{"dropped while idle", true, false, true},
                          Case{"lost after the command went", false, true, false}}) {
        SCOPED_TRACE(c.name);
        FakeNutServer s;
        s.devices = {{"ups1", {{"ups.status", "OL"}}}};
        s.script = [&s, &c](int, const std::string& line) -> FakeNutServer::Reply {
            if (line == "GET TRACKING") return {"OFF\n"};
            if (line.starts_with("INSTCMD "))
                return c.close_on_command ? FakeNutServer::Reply{"", true}
                                          : FakeNutServer::Reply{"OK\n"};
            return s.answer(line);
        };
        make_state({server_at(s)});
        run_task(io, state->discover_devices());
        if (c.drop_idle_connection) s.close_clients();
        auto replies = run_task(io, state->send_once_to_unit("ups1", [](std::string_view ups) {
            return std::vector<std::string>{"INSTCMD " + std::string(ups) + " load.off"};
        }));
        EXPECT_EQ(s.count("INSTCMD ups1 load.off"), 1);
        // The dropped connection was found out and renewed before the command.
        EXPECT_EQ(s.connections(), c.drop_idle_connection ? 2 : 1);
        ASSERT_EQ(replies.ok(), c.ok) << (replies ? "" : replies.error().message);
        if (c.ok) {
            EXPECT_EQ(*replies, (std::vector<std::vector<std::string>>{{"OK"}}));
        } else {
            EXPECT_NE(replies.error().message.find("it may have run"), std::string::npos)
                << replies.error().message;
        }
        state.reset();
    }
}
