// The route table, the guard and the handlers, driven through Router::handle
// against an AppState whose maps are filled by hand (no upstream traffic
// except the one refused connection of the 500 case).
#include "http/router.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <nlohmann/json.hpp>

#include "history/recorder.hpp"
#include "http/handlers.hpp"
#include "http/json_answers.hpp"
#include "http/metrics.hpp"
#include "logging/logging.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

using namespace vh;
using namespace vh::http;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Collects the lines logged to the handlers' target.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Each entry is one string, the level name, a space and the message text, so a test can
    // compare a whole line such as "debug GET /api/ups/ups1: refresh=None".
    std::vector<std::string> lines;

  protected:
    // Builds the line from the raw message rather than through the sink's formatter, so no
    // timestamp or logger name gets in and exact comparison works. The level is spdlog's own
    // spelling, which is why the expected lines say "warning" and not "warn".
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines.emplace_back(spdlog::level::to_string_view(msg.level).data());
        lines.back() += ' ';
        lines.back().append(msg.payload.data(), msg.payload.size());
    }
    // Lines go straight into the vector, so there is nothing to flush.
    void flush_() override {}
};

// Port 0 lets the system pick a free port. The acceptor reads it back and is closed on return, so
// nothing listens there and a connection is refused at once instead of waiting out the connect
// timeout.
std::uint16_t closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();  // closed again when `a` goes
}

// Wraps the variables in the shared, read-only form that a cache entry holds, stamped with the
// time the reading is meant to have been taken.
CachedDevice entry(UpsVariables vars, Clock::time_point at) {
    return CachedDevice{std::make_shared<const UpsVariables>(std::move(vars)), at};
}

class RouterTest : public ::testing::Test {
  protected:
    // Builds the whole world of a test: settings, state, router, inventory and readings. It must
    // run before `call`, and it may run again in the same test, since it replaces the state and
    // the router and sets `now` afresh.
    void make_state(std::optional<std::string> secret, std::string mode = "active",
                    std::optional<std::string> site = std::nullopt) {
        Settings s;
        s.server.mode = std::move(mode);
        s.server.site = std::move(site);
        s.server.api_secret = std::move(secret);
        s.server.upstream_connect_timeout_ms = 2000;
        // Two servers, both refusing connections. Their positions, 0 and 1, are what the device
        // map below refers to.
        s.nut_servers = {{"127.0.0.1", closed_port()}, {"127.0.0.1", closed_port()}};
        state = std::make_shared<AppState>(io.get_executor(), std::move(s), "0.1.42");
        // The odd offset gives every unit of the uptime its own value, so the status page must
        // print "0d 3h 7m 5s".
        now = state->start_time() + 3h + 7min + 5s;
        // The state reads the fixture's clock at each call, so a test moves time by changing `now`
        // and never has to sleep.
        state->now = [this] { return now; };
        router = build_router(state);

        // Name to server index: ups1 and down belong to server 0, ups2 and "ups two" to server 1.
        // "down" gets no reading below, so asking for it forces a live fetch, and "ups two" has a
        // space to exercise URL decoding.
        DeviceMap devices{{"ups1", 0}, {"ups2", 1}, {"ups two", 1}, {"down", 0}};
        // The tag "ups1" shares its name with a device but has two members, so the answer shows
        // which of the two was chosen. "rack" lists ups2 first, which shows whether the order of
        // the members is kept.
        TagMap tags{{"ups1", {"ups1", "ups2"}}, {"ups2", {"ups2"}},
                    {"rack", {"ups2", "ups1"}}, {"empty", {}},
                    {"down", {"down"}},         {"ups two", {"ups two"}}};
        DeviceCache cache;
        // The ages are picked against the 12 s time to live: ups1 and ups2 are well inside it.
        cache["ups1"] = entry({{"ups.status", "OL"}, {"battery.charge", "80"}}, now - 1s);
        cache["ups2"] = entry({{"ups.status", "OB DISCHRG"}, {"battery.charge", "40"}}, now - 2s);
        // This comes to an age of 10 s, so the reading is still current but runs out when a test
        // moves the clock on by 2 s.
        cache["ups two"] = entry({{"ups.status", "OL"}}, now - 70s + 60s);
        // "late" is absent from the device map and 61 s old, so it has a reading but no server and
        // is past its time to live.
        cache["late"] = entry({{"ups.status", "OL"}, {"ups.load", "5"}}, now - 61s);
        run(state->replace_inventory(devices, tags));
        // The local map only gathers the readings. They enter the state through `store_reading`,
        // each with its own fetch time.
        for (auto& [name, e] : cache) run(state->store_reading(name, *e.variables, e.fetched_at));
    }

    void SetUp() override {
        // A new sink for each test, so counts and searches never see lines from an earlier one.
        // The level is lowered to debug because a logger drops messages below its level before any
        // sink gets them.
        sink = std::make_shared<CaptureSink>();
        log::handlers().sinks().push_back(sink);
        log::handlers().set_level(spdlog::level::debug);
    }
    // The loggers are shared by the whole process and outlive the fixture, so the sink has to be
    // taken off again. Both are searched whether or not `capture_state_log` ran; removing a sink
    // that is not there changes nothing.
    void TearDown() override {
        for (auto* logger : {&log::handlers(), &log::state()}) {
            auto& sinks = logger->sinks();
            sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
        }
    }

    // Also collects the state's lines (its cached lookups, its refresh cycles).
    void capture_state_log() {
        // The same sink serves both loggers, so their lines end up in one list in the order they
        // were logged. Tests call this after `make_state`, which keeps the lines of the set-up out
        // of their counts.
        log::state().sinks().push_back(sink);
        log::state().set_level(spdlog::level::debug);
    }

    // Counts whole lines only, level prefix included. The total runs from the start of the test,
    // not from the previous call.
    std::size_t count_logged(const std::string& line) const {
        return static_cast<std::size_t>(std::count(sink->lines.begin(), sink->lines.end(), line));
    }

    // Drives one coroutine to its end on the test's own thread. `run` returns when the context has
    // no work left, so the future is ready by then, and `get` rethrows whatever the coroutine
    // threw.
    template <class T>
    T run(Task<T> task) {
        auto f = asio::co_spawn(io, std::move(task), asio::use_future);
        // A context that ran out of work stays stopped. Without the restart the second `run` of a
        // test would return at once and `get` would wait for ever.
        io.restart();
        io.run();
        return f.get();
    }

    // Sends one request through the router and returns its answer. The lambda captures nothing and
    // takes its arguments by value, so they are kept in the coroutine's frame.
    Response call(std::string target, std::optional<std::string> key = std::nullopt,
                  std::string method = "GET") {
        return run([](std::shared_ptr<Router> r, std::string m, std::string t,
                      std::optional<std::string> k) -> Task<Response> {
            // The key is only a view into `k`, which stays alive in this frame until `handle` has
            // finished.
            Request req{m, t, k ? std::optional<std::string_view>(*k) : std::nullopt};
            co_return co_await r->handle(req);
        }(router, method, target, key));
    }

    // Needs an exact match of the whole line; a text that is only part of a line does not count.
    bool logged(const std::string& line) const {
        return std::find(sink->lines.begin(), sink->lines.end(), line) != sink->lines.end();
    }

    // Declared first so that it is destroyed last: the state is built on this context's executor.
    asio::io_context io;
    std::shared_ptr<AppState> state;
    std::shared_ptr<Router> router;
    // The time the state sees. It stands still unless a test changes it.
    Clock::time_point now;
    std::shared_ptr<CaptureSink> sink;
};

}  // namespace

// Paths match exactly: a trailing slash, another case or a second segment after /api/ups/ gives
// NotFound. The segment comes back still percent-encoded ("x%20y"), so decoding it, and refusing
// bad bytes, is left to a later step.
TEST(Routes, MatchAndGuardedSet) {
    struct Row {
        const char* path;
        Route route;
        const char* segment;
    } rows[] = {
        {"/", Route::Root, ""},
        {"/api/list", Route::List, ""},
        {"/api/list/", Route::NotFound, ""},
        {"/api/ups/x%20y", Route::Ups, "x%20y"},
        {"/api/ups/", Route::NotFound, ""},
        {"/api/ups/a/b", Route::NotFound, ""},
        {"/api/health", Route::Health, ""},
        {"/ping", Route::Ping, ""},
        {"/PING", Route::NotFound, ""},
        {"/status", Route::Status, ""},
        {"/metrics", Route::Metrics, ""},
        {"", Route::NotFound, ""},
        {"*", Route::NotFound, ""},
    };
    for (const auto& r : rows) {
        auto m = match_route(r.path);
        EXPECT_EQ(m.route, r.route) << r.path;
        EXPECT_EQ(m.segment, r.segment) << r.path;
    }
    // NotFound is guarded too, so a caller without the key gets 401 for an unknown path and cannot
    // tell it from a real one.
    for (Route g : {Route::Root, Route::List, Route::Ups, Route::Health, Route::NotFound})
        EXPECT_TRUE(is_guarded(g));
    for (Route u : {Route::Ping, Route::Status, Route::Metrics}) EXPECT_FALSE(is_guarded(u));
}

// With no secret set the header is not looked at. With one set, the header must equal it in full,
// so another case, a missing last letter and an extra letter all fail. An empty secret still
// counts as set: an empty header matches it, a missing header does not.
TEST(Guard, KeyDecision) {
    using K = std::optional<std::string_view>;
    struct Row {
        std::optional<std::string> secret;
        K header;
        bool accepted;
    } rows[] = {
        {std::nullopt, std::nullopt, true},
        {std::nullopt, K("anything"), true},
        {"s3cret", K("s3cret"), true},
        {"s3cret", std::nullopt, false},
        {"s3cret", K("S3cret"), false},
        {"s3cret", K("s3cre"), false},
        {"s3cret", K("s3crett"), false},
        {"s3cret", K(""), false},
        {"", K(""), true},
        {"", std::nullopt, false},
        {"a\tb", K("a\tb"), true},
        // Bytes outside tab and 0x20..0x7E refuse the key even when equal.
        {"k\xC3\xA9", K("k\xC3\xA9"), false},
        {"k\x7F", K("k\x7F"), false},
        {"k\x01", K("k\x01"), false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(api_key_accepted(r.secret, r.header), r.accepted)
            << (r.secret ? *r.secret : "(none)") << " / " << (r.header ? *r.header : "(none)");
}

// The rows fix the order of the checks. The key comes before the method, so POST /api/list is 401
// without the key and 405 with it. The route comes before the method, so POST /nowhere is 404 and
// not 405. /ping needs no key, so DELETE on it is 405 straight away.
TEST_F(RouterTest, StatusCodesWithSecret) {
    make_state("s3cret");
    const std::optional<std::string> key = "s3cret", none, wrong = "S3CRET";
    struct Row {
        const char* method;
        const char* target;
        std::optional<std::string> key;
        unsigned status;
    } rows[] = {
        {"GET", "/ping", none, 200},
        {"GET", "/status", none, 200},
        {"GET", "/metrics", none, 200},
        {"GET", "/", none, 401},
        {"GET", "/", wrong, 401},
        {"GET", "/", key, 200},
        {"GET", "/api/list", none, 401},
        {"GET", "/api/list", key, 200},
        {"HEAD", "/api/list", key, 200},
        {"POST", "/api/list", key, 405},
        {"POST", "/api/list", none, 401},
        {"DELETE", "/ping", none, 405},
        {"POST", "/ping", key, 405},
        {"GET", "/api/ups/ups1", none, 401},
        {"GET", "/api/ups/ups1", key, 200},
        {"GET", "/api/health?vs=ups1", none, 401},
        {"GET", "/api/health?vs=ups1", key, 200},
        {"GET", "/nowhere", none, 401},
        {"GET", "/nowhere", key, 404},
        {"POST", "/nowhere", key, 404},
        {"GET", "/api/list/", key, 404},
        {"GET", "/api/ups/", key, 404},
        {"GET", "/api/ups/%FF", key, 400},
        {"GET", "/api/ups/%FF?refresh=1", key, 400},
        {"GET", "/api/ups/ups1?refresh=1", key, 400},
        {"GET", "/api/ups/ups1?refresh=false&x=1", key, 200},
        {"GET", "/api/health?vs=ups1&refresh=yes", key, 400},
        {"GET", "/api/health?vs=ups1&vs=ups2", key, 400},
        {"GET", "http://example/ping", none, 200},
    };
    for (const auto& r : rows) {
        auto res = call(r.target, r.key, r.method);
        EXPECT_EQ(res.status, r.status) << r.method << " " << r.target;
        if (res.status == 401) {
            EXPECT_EQ(res.body_text(), "Unauthorized");
            EXPECT_EQ(res.content_type, "text/plain; charset=utf-8");
        }
        // Only paths that match no route have an empty 404 body. Targets under /api/ups/ are left
        // out because a missing unit there is answered with a text.
        if (res.status == 404 && std::string(r.target).find("/api/ups/") == std::string::npos) {
            EXPECT_EQ(res.body_text(), "");
        }
        // The flag must be set on every 405 and on no other answer.
        EXPECT_EQ(res.allow_get_head, r.status == 405) << r.target;
    }
    // The path segment is checked before the query.
    EXPECT_EQ(call("/api/ups/%FF?refresh=1", key).body_text(), "Invalid UTF-8 in `name`");
    auto bad = call("/api/ups/ups1?refresh=1", key);
    EXPECT_EQ(bad.body_text(),
              "Failed to deserialize query string: refresh: provided string was not `true` or "
              "`false`");
    EXPECT_EQ(bad.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(call("/api/health?vs=ups1&vs=ups2", key).body_text(),
              "Failed to deserialize query string: duplicate field `vs`");
}

// Here a key sent anyway is ignored, and an unknown path shows its 404 directly because the guard
// lets it through.
TEST_F(RouterTest, NoSecretOpensEverything) {
    make_state(std::nullopt);
    EXPECT_EQ(call("/").status, 200u);
    EXPECT_EQ(call("/api/list", "ignored").status, 200u);
    EXPECT_EQ(call("/nowhere").status, 404u);
    auto ping = call("/ping");
    EXPECT_EQ(ping.body_text(), "pong");
    EXPECT_EQ(ping.content_type, "text/plain; charset=utf-8");
    auto root = call("/");
    EXPECT_EQ(root.content_type, "text/html; charset=utf-8");
    EXPECT_NE(root.body_text().find("View Status Page"), std::string::npos);
}

TEST_F(RouterTest, DeviceApi) {
    make_state(std::nullopt);
    auto list = call("/api/list");
    EXPECT_EQ(list.content_type, "application/json");
    auto lj = json::parse(list.body_text());
    // `rfind` with position 0 is a starts-with test. It runs on the raw text because the parsed
    // object no longer shows the order of the keys.
    EXPECT_EQ(list.body_text().rfind("{\"devices\":[", 0), 0u);
    // This counts the configured servers, not the reachable ones: both refuse connections here.
    EXPECT_EQ(lj["servers_polled"], 2);
    auto names = lj["devices"].get<std::vector<std::string>>();
    // Sorted first, so the test does not depend on the order of the list. "late" is not expected:
    // having a reading does not make a unit a listed device.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"down", "ups two", "ups1", "ups2"}));

    auto ups = call("/api/ups/ups1");
    EXPECT_EQ(ups.status, 200u);
    EXPECT_EQ(ups.content_type, "application/json");
    EXPECT_EQ(json::parse(ups.body_text()),
              json({{"ups.status", "OL"}, {"battery.charge", "80"}, {"_cached", true}}));
    // Parsing cannot show that `_cached` is written last, so the raw ending is checked as well.
    EXPECT_TRUE(ups.body_text().ends_with(",\"_cached\":true}")) << ups.body_text();
    EXPECT_TRUE(logged("debug GET /api/ups/ups1: refresh=None"));

    EXPECT_EQ(call("/api/ups/ups%20two?refresh=false").status, 200u);
    // The log shows the decoded name, and it keeps a parameter that is absent (None) apart from
    // one given as false (Some(false)).
    EXPECT_TRUE(logged("debug GET /api/ups/ups two: refresh=Some(false)"));

    auto missing = call("/api/ups/nope");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body_text(), "UPS 'nope' not found");
    EXPECT_EQ(missing.content_type, "text/plain; charset=utf-8");
    EXPECT_TRUE(logged("warning GET /api/ups/nope: Failed: UPS 'nope' not found"));

    // Cached but not in the device map, and expired: the lookup cannot fetch it.
    EXPECT_EQ(call("/api/ups/late").status, 404u);

    // In the device map, not cached, server refuses the connection: 500.
    auto down = call("/api/ups/down?refresh=true");
    EXPECT_EQ(down.status, 500u);
    EXPECT_EQ(down.body_text(), "Failed to connect to NUT server");
    EXPECT_TRUE(logged("debug GET /api/ups/down: refresh=Some(true)"));
}

// The rows fix how units are chosen. `vs` wins over `tag`, so a bad tag beside it does no harm,
// and `tag` wins over `name` even when empty. A `name` is tried as a device first and then as a
// tag. In `vs`, "ups1+,+,ups2" decodes to "ups1 , ,ups2"; the parts are trimmed and the blank one
// dropped, giving ups1 and ups2, while repeated names stay repeated.
TEST_F(RouterTest, HealthEndpoint) {
    make_state(std::nullopt);
    // ups1 is on line and ups2 on battery, so the verdict shows which rule was used: "all" gives
    // warning, while the default gives ok. "ALL" is not recognised as "all" and behaves like the
    // default.
    struct Row {
        const char* query;
        unsigned status;
        std::string body_or_chassis;  // error body, or virtual_chassis_id on 200
        const char* verdict = "";
    } rows[] = {
        {"", 400, "Must provide 'vs', 'tag', or 'name' parameter"},
        {"?refresh=true", 400, "Must provide 'vs', 'tag', or 'name' parameter"},
        {"?vs=", 400, "No UPS names resolved"},
        {"?vs=,%20,", 400, "No UPS names resolved"},
        {"?vs=ups1+,+,ups2", 200, "ups1,ups2", "ok"},
        {"?vs=ups1,ups1", 200, "ups1,ups1", "ok"},
        {"?vs=ups1,ups2&require=all", 200, "ups1,ups2", "warning"},
        {"?vs=ups1,ups2&require=ALL", 200, "ups1,ups2", "ok"},
        {"?vs=ups1&tag=nope", 200, "ups1", "ok"},
        {"?tag=rack", 200, "ups2,ups1", "ok"},
        {"?tag=empty", 400, "No UPS names resolved"},
        {"?tag=nope", 404, "Tag 'nope' not found"},
        {"?name=ups1", 200, "ups1", "ok"},  // device wins over the tag of that name
        {"?name=rack&tag=", 404, "Tag '' not found"},
        {"?name=rack", 200, "ups2,ups1", "ok"},
        {"?name=nope", 404, "UPS 'nope' not found"},
        // A name that is no unit: the request is wrong (404), not the gateway.
        {"?vs=nope,ups1", 404, "UPS 'nope' not found"},
    };
    for (const auto& r : rows) {
        auto res = call(std::string("/api/health") + r.query);
        // Stops the test on a wrong status, because an error text would make the JSON parsing
        // below throw and hide the row at fault.
        ASSERT_EQ(res.status, r.status) << r.query << ": " << res.body_text();
        if (r.status == 200) {
            EXPECT_EQ(res.content_type, "application/json");
            auto j = json::parse(res.body_text());
            EXPECT_EQ(j["virtual_chassis_id"], r.body_or_chassis) << r.query;
            EXPECT_EQ(j["status"], r.verdict) << r.query;
            // Every unit in the 200 rows has a reading within its time to live, so none of them
            // needs a server.
            EXPECT_EQ(j["cached"], true);
        } else {
            EXPECT_EQ(res.body_text(), r.body_or_chassis) << r.query;
            EXPECT_EQ(res.content_type, "text/plain; charset=utf-8");
        }
    }
    EXPECT_TRUE(
        logged("debug GET /api/health: vs=Some(\"ups1 , ,ups2\"), tag=None, name=None, "
               "require=None"));
    EXPECT_TRUE(
        logged("debug GET /api/health: vs=None, tag=None, name=Some(\"rack\"), "
               "require=None"));
    EXPECT_TRUE(logged("debug Lookup by name 'rack' failed, but found matching tag. Using tag."));
    EXPECT_TRUE(logged("warning UPS 'nope' not found in devices or tags."));
    // The tags in this line may come in any order, so it is found by its beginning and the names,
    // the separator and the closing bracket are checked one by one. The iterator points into the
    // sink's vector and is good only until another line is logged.
    const auto tag_line = std::find_if(sink->lines.begin(), sink->lines.end(), [](auto& l) {
        return l.rfind("warning Tag 'nope' not found. Available tags: [", 0) == 0;
    });
    ASSERT_NE(tag_line, sink->lines.end());
    for (const char* t : {"\"rack\"", "\"ups two\"", "\"empty\"", "\"ups1\""})
        EXPECT_NE(tag_line->find(t), std::string::npos) << *tag_line;
    EXPECT_EQ(tag_line->back(), ']');
    EXPECT_NE(tag_line->find("\", \""), std::string::npos);
}

TEST_F(RouterTest, MetricsAndStatusPages) {
    make_state(std::nullopt);
    auto m = call("/metrics");
    EXPECT_EQ(m.status, 200u);
    EXPECT_EQ(m.content_type, "text/plain; charset=utf-8");
    const auto& servers = state->config().nut_servers;
    // The ports differ from run to run, so the expected labels are built from the settings in use.
    const std::string server0 = "server=\"127.0.0.1:" + std::to_string(servers[0].port) + "\"";
    const std::string server1 = "server=\"127.0.0.1:" + std::to_string(servers[1].port) + "\"";
    // The reading holds the text "80", and the page must show it as a bare number. The closing
    // newline in the search keeps "80" from matching a longer value.
    EXPECT_NE(m.body_text().find("volthaven_battery_charge{device=\"ups1\"," + server0 + "} 80\n"),
              std::string::npos)
        << m.body_text();
    EXPECT_NE(m.body_text().find("volthaven_build_info{version=\"0.1.42\"} 1\n"),
              std::string::npos);
    EXPECT_NE(m.body_text().find("volthaven_config_last_reload_success 1\n"), std::string::npos);
    // "late" was fetched 61 s ago, past the 12 s time to live: not current,
    // so not exported (the status page still lists it with its age).
    EXPECT_EQ(m.body_text().find("device=\"late\""), std::string::npos) << m.body_text();
    EXPECT_NE(m.body_text().find("volthaven_ups_status_info{device=\"ups2\"," + server1 +
                                 ",status=\"OB DISCHRG\"} 1\n"),
              std::string::npos);

    auto s = call("/status");
    EXPECT_EQ(s.status, 200u);
    EXPECT_EQ(s.content_type, "text/html; charset=utf-8");
    EXPECT_NE(s.body_text().find("<strong>Uptime:</strong> 0d 3h 7m 5s"), std::string::npos);
    EXPECT_NE(s.body_text().find("<tr><td>1</td><td>127.0.0.1:"), std::string::npos);
    // Each server row ends in 2, its number of devices in the map: ups1 and down for the first,
    // ups2 and "ups two" for the second. "late" is counted for neither.
    const std::string port2 = std::to_string(state->config().nut_servers[1].port);
    EXPECT_NE(
        s.body_text().find("<span style='color:red'>Disconnected</span></td><td>2</td></tr>"
                           "<tr><td>2</td><td>127.0.0.1:" +
                           port2 +
                           "</td><td><span style='color:red'>Disconnected</span></td><td>2</td>"
                           "</tr></tbody>"),
        std::string::npos)
        << s.body_text();
    // A unit without a server gets "-" in the first column. Variables it lacks are "-" too, and at
    // 61 s its age is orange and its status marked stale.
    EXPECT_NE(
        s.body_text().find("<tr><td>-</td><td>late</td><td style='color:green'><strong>OL</strong>"
                           " <em>stale</em></td><td>-</td><td>5%</td><td>-</td>"
                           "<td style='color:orange'>61s ago</td></tr>"),
        std::string::npos);
    // At 10 s "ups two" is still within its time to live, so the same columns show a green age and
    // no stale mark.
    EXPECT_NE(
        s.body_text().find("<td>ups two</td><td style='color:green'><strong>OL</strong></td><td>-"
                           "</td><td>-</td><td>-</td><td style='color:green'>10s ago</td>"),
        std::string::npos);
}

TEST_F(RouterTest, PassiveMetricsRefreshFirst) {
    // Passive mode runs a refresh cycle per scrape; with the only reachable
    // server refused, the cache stays as it was and the page still answers.
    make_state(std::nullopt, "passive");
    capture_state_log();
    for (int scrape = 1; scrape <= 2; ++scrape) {
        auto m = call("/metrics");
        EXPECT_EQ(m.status, 200u);
        // The refused refresh must not wipe the earlier reading of ups1.
        EXPECT_NE(m.body_text().find("device=\"ups1\""), std::string::npos);
        // Nothing is kept between scrapes: each one runs its own cycle.
        EXPECT_EQ(count_logged("debug Starting cache refresh cycle..."), std::size_t(scrape));
    }
}

TEST_F(RouterTest, SiteLabelsEverySeriesOfBothModes) {
    // Passive mode adds volthaven_server_up; every sample line of either
    // page, whatever its family, carries the site.
    for (const char* mode : {"active", "passive"}) {
        // The second pass replaces the state and the router of the first, so no series carries
        // over from one mode to the other.
        make_state(std::nullopt, mode, "lyon");
        // Copied into a string of its own, since the response is a temporary that is gone after
        // this line.
        const std::string page(call("/metrics").body_text());
        std::size_t samples = 0;
        std::size_t start = 0;
        // Walks the page line by line. For "a\nb" the first round takes "a" and moves to 2; the
        // second finds no newline, takes "b" because `substr` stops at the end of the text, and
        // sets `start` to the size, which ends the loop.
        while (start < page.size()) {
            const auto end = page.find('\n', start);
            const std::string line = page.substr(start, end - start);
            start = end == std::string::npos ? page.size() : end + 1;
            // Lines starting with '#' are the HELP and TYPE comments of the metrics format and
            // carry no labels.
            if (line.empty() || line[0] == '#') continue;
            ++samples;
            EXPECT_NE(line.find("site=\"lyon\""), std::string::npos) << mode << ": " << line;
        }
        // Without a minimum, a page with no samples at all would pass the loop above unnoticed.
        EXPECT_GE(samples, 5u) << page;
        EXPECT_EQ(page.find("volthaven_server_up{") != std::string::npos,
                  std::string(mode) == "passive")
            << page;
    }
}

TEST_F(RouterTest, ActiveAnswersKeptUntilTheCacheChangesOrAValueExpires) {
    make_state(std::nullopt);
    capture_state_log();
    // Renders the page directly from the state, past the router and any kept answer. It is the
    // reference for what a kept answer must equal at the present `now`.
    const auto fresh_metrics = [&] {
        const Settings& cfg = state->config();
        return render_metrics(run(state->current_units()), cfg.nut_servers) +
               render_gateway_metrics(state->version(), cfg.loaded_at);
    };
    // The same reference for health answers. It asks for `Require::any`, the rule a request
    // without `require` gets, and returns the error text on failure so that a mismatch shows the
    // cause.
    const auto fresh_health = [&](std::vector<std::string> names) {
        return run(
            [](std::shared_ptr<AppState> st, std::vector<std::string> n) -> Task<std::string> {
                auto report =
                    co_await st->check_health(std::move(n), Freshness::cached_ok, Require::any);
                co_return report ? render_health(*report) : report.error().message;
            }(state, std::move(names)));
    };

    // Asked twice: the second answer is the first one's buffer, and the
    // bytes are what a fresh rendering gives.
    auto m1 = call("/metrics");
    auto m2 = call("/metrics");
    // Needed before the comparison: two null pointers would be equal and prove nothing about a
    // shared buffer.
    ASSERT_NE(m1.shared_body, nullptr);
    // Compares the pointers, not the bytes, so an equal page that was rendered a second time would
    // fail.
    EXPECT_EQ(m2.shared_body, m1.shared_body);
    EXPECT_EQ(m2.body_text(), fresh_metrics());
    auto h1 = call("/api/health?name=rack");
    auto h2 = call("/api/health?name=rack");
    ASSERT_NE(h1.shared_body, nullptr);
    EXPECT_EQ(h2.shared_body, h1.shared_body);
    EXPECT_EQ(h2.content_type, "application/json");
    // The same set spelled differently is the same answer.
    EXPECT_EQ(call("/api/health?vs=ups2,ups1").shared_body,
              call("/api/health?vs=ups2+,ups1").shared_body);
    // A kept answer logs what its rendering logged.
    EXPECT_EQ(
        count_logged("debug Lookup by name 'rack' failed, but found matching tag. Using tag."), 2u);
    // Four requests have used ups2 so far: two by name=rack and two by `vs`. The count is taken
    // before `fresh_health` below, which does lookups of its own through the state.
    EXPECT_EQ(count_logged("debug Returning cached data for ups2"), 4u);
    EXPECT_EQ(h2.body_text(), fresh_health({"ups2", "ups1"}));

    // A new reading changes both answers at once.
    run(state->store_reading("ups2", {{"ups.status", "OB DISCHRG"}, {"battery.charge", "30"}},
                             now));
    auto m3 = call("/metrics");
    const std::string server1 =
        "server=\"127.0.0.1:" + std::to_string(state->config().nut_servers[1].port) + "\"";
    EXPECT_NE(m3.body_text().find("volthaven_battery_charge{device=\"ups2\"," + server1 + "} 30\n"),
              std::string::npos)
        << m3.body_text();
    EXPECT_EQ(m3.body_text(), fresh_metrics());
    auto h3 = call("/api/health?name=rack");
    // ups1 stands at 80 and ups2 now at 30, so the expected 30 rules out an average, which would
    // be 55.
    EXPECT_EQ(json::parse(h3.body_text())["aggregate_metrics"]["battery.charge"], 30.0);
    EXPECT_EQ(h3.body_text(), fresh_health({"ups2", "ups1"}));

    // "ups two" was fetched 10 s ago with 12 s to live: once its time is up
    // the kept answers that used it are not served any more.
    EXPECT_EQ(call("/api/health?name=ups%20two").status, 200u);
    // This request and the one above put "ups two" into a kept answer of each kind, so that there
    // is something to go out of date.
    EXPECT_NE(call("/metrics").body_text().find("device=\"ups two\""), std::string::npos);
    // The reading is now exactly 12 s old, and an age equal to the time to live already counts as
    // expired. ups1 at 3 s and ups2 at 2 s stay current.
    now += 2s;
    auto m4 = call("/metrics");
    EXPECT_EQ(m4.body_text().find("device=\"ups two\""), std::string::npos) << m4.body_text();
    EXPECT_EQ(m4.body_text(), fresh_metrics());
    // Expired: a live lookup against the refused server.
    auto u = call("/api/health?name=ups%20two");
    EXPECT_EQ(u.status, 500u);
    // An error body is not a shared buffer, so there is nothing a later request could be handed
    // again.
    EXPECT_EQ(u.shared_body, nullptr);
    // Errors are never kept.
    EXPECT_EQ(call("/api/health?name=ups%20two").status, 500u);
    EXPECT_TRUE(logged("debug Cache expired for ups two (age: 12s > ttl: 12s)"));
}

// How long a passive scrape waits for the servers: the scraper's limit less a
// second, within bounds; a header that says nothing usable gives 8 s, below
// the 10 s a scraper waits by default.
TEST(ScrapeBudget, FromTheScrapersHeader) {
    using std::chrono::milliseconds;
    // The header is in seconds. One second is taken off and the result held between 500 ms and 60
    // s: "2.5" gives 1500 ms, "1" would give 0 and is raised to 500, "600" would give 599 s and is
    // cut to 60 s. Zero, negative values and text that is no number are not clamped but give the
    // default of 8 s.
    struct Row {
        std::optional<std::string_view> header;
        milliseconds want;
    } rows[] = {
        {std::nullopt, milliseconds(8000)}, {"10", milliseconds(9000)}, {"3", milliseconds(2000)},
        {"2.5", milliseconds(1500)},        {"1", milliseconds(500)},   {"0.2", milliseconds(500)},
        {"600", milliseconds(60000)},       {"0", milliseconds(8000)},  {"-4", milliseconds(8000)},
        {"soon", milliseconds(8000)},       {"", milliseconds(8000)},   {"nan", milliseconds(8000)},
    };
    for (const auto& r : rows)
        EXPECT_EQ(std::chrono::duration_cast<milliseconds>(scrape_budget(r.header)), r.want)
            << (r.header ? *r.header : "(none)");
}

// Every wrong request answers 4xx naming what is wrong, never 500 and never
// an empty 200: unknown names and tags 404, malformed or contradictory
// parameters 400 with the field named. Known names with nothing recorded
// (yet, or no longer served) are a 200.
TEST_F(RouterTest, WrongRequestsAre4xxOnEveryRoute) {
    make_state(std::nullopt);
    // Declared before the database and the recorder, so the directory is removed only after these
    // locals have gone.
    test::TempDir dir("vh-router-test");
    store::Options o;
    o.dir = dir.path();
    // A short interval, so the flush below does not have to wait long for a commit.
    o.commit_interval = 10ms;
    auto db = store::Database::open(o);
    Settings settings = state->config();
    auto recorder = std::make_shared<history::Recorder>(db, settings);
    recorder->start();
    // A unit the history remembers though the service no longer serves it.
    recorder->inventory_installed({std::vector<std::string>{"gone"}, std::vector<std::string>{}},
                                  {});
    // The rows for "gone" read what was recorded just now, so it has to be written first. If that
    // takes more than 10 s the test stops here instead of failing on those rows.
    ASSERT_TRUE(recorder->flush(10s));
    // `call` uses the fixture's router, so from here on requests go to one that has the recorder,
    // over the same state and readings.
    router = build_router(state, recorder);

    // Some pairs to keep apart: the byte %ff in the path is a 400 naming `name`, but in `vs` it is
    // just an unknown unit and a 404. Equal `since` and `until` are refused like reversed ones.
    // "gone" is accepted because the history knows it, while "nosuch" is known nowhere.
    struct Row {
        const char* method;
        const char* target;
        unsigned status;
        const char* body;  // in the body
    } rows[] = {
        {"GET", "/api/health?vs=nosuch", 404, "UPS 'nosuch' not found"},
        {"GET", "/api/health?vs=ups1,nosuch", 404, "UPS 'nosuch' not found"},
        {"GET", "/api/health?vs=%ff", 404, "not found"},
        {"GET", "/api/health?tag=nosuch", 404, "Tag 'nosuch' not found"},
        {"GET", "/api/health?name=nosuch", 404, "UPS 'nosuch' not found"},
        {"GET", "/api/health?vs=ups1&refresh=1", 400, "refresh"},
        {"GET", "/api/health", 400, "'vs', 'tag', or 'name'"},
        {"GET", "/api/ups/nosuch", 404, "UPS 'nosuch' not found"},
        {"GET", "/api/ups/%ff", 400, "`name`"},
        {"GET", "/api/events?since=2000&until=1000", 400, "since: must be before until"},
        {"GET", "/api/events?since=1000&until=1000", 400, "since: must be before until"},
        {"GET", "/api/events?unit=nosuch", 404, "UPS 'nosuch' not found"},
        {"GET", "/api/events?virtual_ups=nosuch", 404, "Virtual UPS 'nosuch' not found"},
        {"GET", "/api/events?unit=", 400, "unit: must not be empty"},
        {"GET", "/api/events?kind=power", 400, "kind: unknown kind `power`"},
        {"GET", "/api/events?limit=0", 400, "limit"},
        {"GET", "/api/events?cursor=x", 400, "cursor"},
        {"GET", "/api/events?unit=ups1", 200, "\"events\":[]"},
        {"GET", "/api/events?unit=gone", 200, "\"source\":\"gone\""},
        {"GET", "/api/events/stream?last_event_id=x", 400, "Last-Event-ID"},
        {"GET", "/api/history", 400, "missing field `unit`"},
        {"GET", "/api/history?unit=nosuch", 404, "UPS 'nosuch' not found"},
        {"GET", "/api/history?unit=ups1&var=nosuch", 400, "var: `nosuch` is not sampled"},
        {"GET", "/api/history?unit=ups1&since=2000&until=1000", 400, "since: must be before"},
        {"GET", "/api/history?unit=ups1&step=0", 400, "step"},
        {"GET", "/api/history?unit=ups1&var=ups.load", 200, "\"points\":[]"},
        {"GET", "/api/history?unit=gone", 200, "\"points\":[]"},
        {"POST", "/api/notify/test", 400, "`target` is required"},
        {"POST", "/api/notify/test?target=nosuch", 404, "No such notification target"},
        {"GET", "/api/notify/test?target=nosuch", 405, ""},
        {"GET", "/nowhere", 404, ""},
        {"PUT", "/api/events", 405, ""},
    };
    for (const auto& r : rows) {
        auto res = call(r.target, std::nullopt, r.method);
        EXPECT_EQ(res.status, r.status) << r.method << " " << r.target << ": " << res.body_text();
        // An empty expected text is found in any body, so those rows check the status alone.
        EXPECT_NE(res.body_text().find(r.body), std::string::npos)
            << r.method << " " << r.target << ": " << res.body_text();
    }

    // A notification delivery (a target that points here) is refused on
    // every route, /ping and the test button included.
    for (const char* target : {"/ping", "/api/notify/test?target=self", "/api/list", "/metrics"}) {
        // Built by hand because `call` has no way to set the notification flag. POST is used
        // throughout, and the 403 on /ping, where a plain POST gives 405, shows that this refusal
        // comes before the method check.
        Request req{"POST", target};
        req.notification = true;
        auto res = run([](std::shared_ptr<Router> r, Request q) -> Task<Response> {
            co_return co_await r->handle(q);
        }(router, req));
        EXPECT_EQ(res.status, 403u) << target;
        EXPECT_NE(res.body_text().find("notification"), std::string::npos) << res.body_text();
    }
    // The fixture's router was given the recorder and outlives this body, so recording is ended
    // here, while the directory still exists.
    recorder->stop();
}
