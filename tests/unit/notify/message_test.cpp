// What a notification says and to whom: receiver URLs, matching, the JSON
// body, templates fed hostile values (the output must stay valid JSON with
// the value intact), the signature against an independent HMAC, the
// back-off's bounds, the debounce of a flapping unit, and the queue's two
// choices.
#include "notify/message.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "notify/debounce.hpp"
#include "notify/queue.hpp"

using namespace vh;
using namespace vh::notify;
using history::SourceType;
using namespace std::chrono_literals;

namespace {

// Gives each test an event with fixed defaults, so a row states only what it varies. Fields not
// set here keep the defaults of Event, and tests that need readings, status words or another
// source type set them on the returned copy.
Event unit_event(EventKind kind, std::string source = "seq1", std::int64_t id = 1,
                 history::TimeMs t = 1'700'000'000'000) {
    Event e;
    e.id = id;
    e.time = t;
    e.kind = kind;
    e.source_type = SourceType::unit;
    e.source = std::move(source);
    return e;
}

TEST(NotifyUrl, AcceptsHttpAndHttpsAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool ok;
        bool tls;
        const char* host;
        unsigned port;
        const char* target;
    };
    // Accepted rows also pin what is filled in: no port means 443 for https and 80 for http, no
    // path means "/", and a bare query gets the slash in front, so "?q" becomes "/?q". The scheme
    // may be in capitals, and an IPv6 host loses its brackets. Refused rows stop after `ok`, which
    // leaves their host and target null.
    const Case cases[] = {
        {"http://127.0.0.1:8080/hook?x=1", true, false, "127.0.0.1", 8080, "/hook?x=1"},
        {"https://hooks.example.org/services/T0/B0", true, true, "hooks.example.org", 443,
         "/services/T0/B0"},
        {"HTTP://example.org", true, false, "example.org", 80, "/"},
        {"http://example.org?q", true, false, "example.org", 80, "/?q"},
        {"https://[::1]:8443/x", true, true, "::1", 8443, "/x"},
        {"ftp://example.org/", false},
        {"example.org/hook", false},
        {"http://user:pw@example.org/", false},  // credentials belong in `secret`
        {"http://example.org/a#frag", false},
        {"http://example.org:0/", false},
        {"http://example.org:65536/", false},
        {"http://example.org:/", false},
        {"http:///path", false},
        {"http://exa mple.org/", false},
        {"http://example.org/\r\nX-Injected: 1", false},
        {"http://ex\"ample.org/", false},
        {"https://[::1/x", false},
    };
    for (const auto& c : cases) {
        auto u = parse_url(c.text);
        // An assertion that ends the test, because the lines below read the parsed URL through
        // `u`, which holds one only on success.
        ASSERT_EQ(u.ok(), c.ok) << c.text;
        // Must come before the comparisons: a refused row has no URL to read and null pointers for
        // its expected texts.
        if (!c.ok) continue;
        EXPECT_EQ(u->tls, c.tls) << c.text;
        EXPECT_EQ(u->host, c.host) << c.text;
        EXPECT_EQ(u->port, c.port) << c.text;
        EXPECT_EQ(u->target, c.target) << c.text;
    }
}

TEST(NotifyMatch, KindsSourcesAndTags) {
    Filter power;
    for (const auto& k : default_kinds()) power.kinds.insert(k);
    // Copied after the default kinds are in, so this filter and the next differ from `power` by a
    // single condition.
    Filter rack = power;
    rack.tags.insert("rack1");
    Filter only_ups1 = power;
    only_ups1.units.insert("ups1");

    // Both events are status changes under the same filter, so only the gained word can make one
    // match and the other not. The priorities checked further down differ for the same reason.
    Event lb = unit_event(EventKind::status_change);
    lb.gained = {"LB"};
    Event chrg = unit_event(EventKind::status_change);
    chrg.gained = {"CHRG"};
    Event start_gw = unit_event(EventKind::gateway_start, "volthaven");
    start_gw.source_type = SourceType::gateway;
    Event ups1 = unit_event(EventKind::outage_start, "ups1");

    struct Case {
        const char* what;
        // A reference to one of the filters above, so changing a filter after the table is built
        // would change its rows too. The gateway check below therefore works on a copy.
        const Filter& f;
        Event e;
        std::vector<std::string> tags;
        bool want;
    };
    // An empty set of tags or units sets no condition: `power` has neither and still takes an
    // outage of seq1, which carries no tags.
    const Case cases[] = {
        {"outage with default kinds", power, unit_event(EventKind::outage_start), {}, true},
        {"low battery picked out of a status change", power, lb, {}, true},
        {"other status change not wanted by default", power, chrg, {}, false},
        {"unit joined not wanted by default", power, unit_event(EventKind::unit_joined), {}, false},
        {"tag matches", rack, unit_event(EventKind::outage_start), {"rack1"}, true},
        {"tag does not match", rack, unit_event(EventKind::outage_start), {"rack2"}, false},
        {"unit named", only_ups1, ups1, {}, true},
        {"unit not named", only_ups1, unit_event(EventKind::outage_start), {}, false},
        {"gateway start is not a default kind", only_ups1, start_gw, {}, false},
        // The gateway's own FSD latch reaches targets that want forced
        // shutdowns, and its release follows by default.
        {"latch set answers to forced_shutdown", power, unit_event(EventKind::fsd_set), {}, true},
        {"latch released by default", power, unit_event(EventKind::fsd_released), {}, true},
        {"latch set for a unit not named", only_ups1, unit_event(EventKind::fsd_set), {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(matches(c.f, c.e, c.tags), c.want) << c.what;

    // The filter still names just ups1, yet the gateway's start gets through once its kind is
    // added. The list of units therefore does not hold back events of the gateway, and the row
    // above failed on the kind alone.
    Filter gw = only_ups1;
    gw.kinds.insert("gateway_start");
    EXPECT_TRUE(matches(gw, start_gw, {}));
    EXPECT_EQ(priority_of(lb), Priority::high);
    EXPECT_EQ(priority_of(chrg), Priority::low);
    EXPECT_EQ(priority_of(unit_event(EventKind::outage_end)), Priority::high);
    EXPECT_EQ(priority_of(unit_event(EventKind::fsd_set)), Priority::high);
    // Wanting forced shutdowns brings the setting of the latch but not its release. The release
    // reached `power` above because the default kinds cover it separately.
    Filter fsd_only;
    fsd_only.kinds.insert("forced_shutdown");
    EXPECT_FALSE(matches(fsd_only, unit_event(EventKind::fsd_released), {}));

    // The source type chooses the subject of the sentence, here "virtual UPS" instead of "UPS",
    // and the detail is appended inside the parentheses.
    Event set = unit_event(EventKind::fsd_set, "rack");
    set.source_type = SourceType::virtual_ups;
    set.detail = "set by mp from 127.0.0.1";
    EXPECT_EQ(sentence(set, {}),
              "virtual UPS rack is being shut down (forced shutdown, set by mp from 127.0.0.1).");
}

TEST(NotifyBody, StableJsonWithTheEventsFields) {
    // The time ends in 123 ms to show that the fraction survives into the ISO text, and 125'000 ms
    // is 2 min 5 s in the sentence.
    Event e = unit_event(EventKind::outage_end, "seq1", 42, 1'765'915'200'123);
    e.before = "OB DISCHRG";
    e.after = "OL";
    e.lost = {"OB", "DISCHRG"};
    e.gained = {"OL"};
    // Charge is the one reading set. The runtime must still appear in the body as an explicit
    // null, so receivers find the same keys in every case.
    e.readings.charge = 71;
    e.duration_ms = 125'000;
    // The braces hold the target's name, the number of flaps and the test flag, read back below as
    // "pager", 2 and false.
    const auto j = nlohmann::json::parse(render_json(e, {"pager", 2, false}));
    EXPECT_EQ(j["schema"], 1);
    EXPECT_EQ(j["event_id"], 42);
    EXPECT_EQ(j["time"], "2025-12-16T20:00:00.123Z");
    EXPECT_EQ(j["kind"], "outage_end");
    EXPECT_EQ(j["source"]["type"], "unit");
    EXPECT_EQ(j["source"]["name"], "seq1");
    EXPECT_EQ(j["status_before"], "OB DISCHRG");
    EXPECT_EQ(j["status_after"], "OL");
    EXPECT_EQ(j["readings"]["battery.charge"], 71);
    EXPECT_TRUE(j["readings"]["battery.runtime"].is_null());
    EXPECT_EQ(j["duration_ms"], 125000);
    EXPECT_EQ(j["flaps"], 2);
    EXPECT_EQ(j["target"], "pager");
    EXPECT_EQ(j["test"], false);
    EXPECT_EQ(j["message"],
              "UPS seq1 is back on line after 2 min 5 s on battery; it went on battery 2 more "
              "times meanwhile (charge 71 %).");
}

// The first two placeholders stand inside quotes and need escaped text. The last two stand bare,
// because they expand to a number and to a whole object.
TEST(NotifyTemplate, HostileValuesStayInsideTheirStrings) {
    const auto tmpl = Template::compile(
        R"({"text": "{{ message }}", "unit": "{{source}}", "id": {{event_id}}, "raw": {{json}}})");
    ASSERT_TRUE(tmpl) << tmpl.error().message;
    // The value with a zero byte is built with its length of 8, since a plain literal would end at
    // the zero and test just "nul".
    const std::string hostile[] = {
        R"(a"b)",
        R"(back\slash\)",
        "line\nbreak\r\ttab",
        std::string("nul\0byte", 8),
        "\x01\x1f\x7f",
        R"(", "injected": "x)",
        "{{json}} {{source}}",  // placeholders in values are not expanded again
        "bad utf-8 \xff\xfe end",
        "Zürich ⚡",
    };
    for (const auto& name : hostile) {
        Event e = unit_event(EventKind::outage_start, name);
        const std::string out = tmpl->render(e, {"t", 0, false});
        nlohmann::json j;
        ASSERT_NO_THROW(j = nlohmann::json::parse(out)) << out;
        // An unescaped quote in the `injected` value would close the string early and add a fifth
        // key while the result still parsed, so parsing alone is not enough.
        EXPECT_EQ(j.size(), 4u) << out;
        EXPECT_EQ(j["id"], 1);
        // Holds for the badly encoded name as well: both places must replace its bad bytes in the
        // same way.
        EXPECT_EQ(j["raw"]["source"]["name"], j["unit"]) << out;
        // The parser rejects invalid UTF-8, so rendering has to replace those bytes and the name
        // cannot come back unchanged. For that value the checks above are all that applies.
        if (name.find('\xff') == std::string::npos) {
            EXPECT_EQ(j["unit"], name);
            EXPECT_EQ(j["text"], "UPS " + name + " is on battery.");
        }
    }
}

TEST(NotifyTemplate, RefusesUnknownAndUnclosedPlaceholders) {
    // Names are case-sensitive: "{{ Message }}" is refused although "{{ message }}" with the same
    // spaces compiles in the test above.
    const char* bad[] = {"{{nope}}", "text {{message", "{{}}", "{{ Message }}"};
    for (auto text : bad) EXPECT_FALSE(Template::compile(text)) << text;
    const auto plain = Template::compile("no placeholders, only } and { braces");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->render(unit_event(EventKind::outage_start), {}),
              "no placeholders, only } and { braces");
}

TEST(NotifySignature, MatchesAnIndependentHmac) {
    // Expected values from Python's hmac module.
    EXPECT_EQ(signature("It's a secret", 1700000000, R"({"a":1})"),
              "sha256=063c01779d2db19173363fe63eef90a220a70862d2f4742cbb8b449a2c73c877");
    EXPECT_EQ(signature("", 0, ""),
              "sha256=b849d5a581847b281957065739df36df2463d1977ea8d6e1e4e6cf33fadc68c3");
    // One second apart with the same secret and body: the timestamp has to be part of what is
    // signed.
    EXPECT_NE(signature("k", 1700000000, "body"), signature("k", 1700000001, "body"));
}

TEST(NotifyBackoff, DoublesUpToTheCapWithJitterInTheUpperHalf) {
    struct Case {
        std::uint64_t attempt;
        double random;
        std::int64_t want_ms;
    };
    // The step is 1 s doubled for each attempt after the first, capped at 60 s, and the result
    // lies between half the step and just under all of it. Attempt 3 has a step of 4000 ms, so 0.5
    // gives 2000 + 0.5 * 2000 = 3000. Attempt 4 has 8000 ms: a random value of 7.0 is held just
    // below 1 and gives 7999, while -1.0 and NaN count as 0 and give 4000.
    const Case cases[] = {
        {1, 0.0, 500},         {1, 0.999999, 999},
        {2, 0.0, 1000},        {3, 0.5, 3000},
        {0, 0.0, 500},          // treated as the first
        {10, 0.0, 30000},       // 512 s capped at 60 s
        {1000000, 0.0, 30000},  // no overflow however many attempts
        {4, -1.0, 4000},        // out-of-range randomness is clamped
        {4, 7.0, 7999},        {4, std::numeric_limits<double>::quiet_NaN(), 4000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(backoff(c.attempt, 1000ms, 60000ms, c.random).count(), c.want_ms)
            << "attempt " << c.attempt << " random " << c.random;
    // Doubling a base of 0 stays 0 at any attempt, so the 1 ms comes from a lower bound applied to
    // the result.
    EXPECT_EQ(backoff(5, 0ms, 0ms, 0.0).count(), 1);  // never zero
}

TEST(NotifyDebounce, FlappingFoldsIntoOneOutageAndOneRecovery) {
    // The window is 10 s in milliseconds. The debouncer remembers each unit between calls, so the
    // calls below form one story and their order and times matter.
    Debouncer d(10'000);
    const history::TimeMs t0 = 1'000'000;
    auto start = [&](std::int64_t id, history::TimeMs t) {
        return d.decide(unit_event(EventKind::outage_start, "seq1", id, t));
    };
    auto end = [&](std::int64_t id, history::TimeMs t) {
        return d.decide(unit_event(EventKind::outage_end, "seq1", id, t));
    };
    auto a = start(1, t0);
    EXPECT_TRUE(a.send);
    EXPECT_EQ(a.not_before, 0);
    auto b = end(2, t0 + 1000);
    EXPECT_TRUE(b.send);
    // 1000 ms into the story plus the window of 10'000 ms. A start sets no such time and may go at
    // once.
    EXPECT_EQ(b.not_before, t0 + 11'000);  // held for the window
    EXPECT_EQ(b.flaps, 0);
    auto c = start(3, t0 + 2000);  // back on battery within it
    // The recovery was still held, so the receiver believes the unit is on battery. Withdrawing
    // event 2 and dropping this start leaves that picture true.
    EXPECT_FALSE(c.send);
    EXPECT_EQ(c.withdraw, 2);
    auto other = d.decide(unit_event(EventKind::outage_start, "ups2", 4, t0 + 2500));
    EXPECT_TRUE(other.send);  // another unit is not affected
    auto e = end(5, t0 + 3000);
    EXPECT_EQ(e.flaps, 1);
    auto f = start(6, t0 + 4000);
    EXPECT_FALSE(f.send);
    EXPECT_EQ(f.withdraw, 5);
    auto g = end(7, t0 + 5000);  // the recovery that is finally sent
    EXPECT_TRUE(g.send);
    EXPECT_EQ(g.flaps, 2);
    // Counted from the latest recovery, 5000 + 10'000, not from the first one, so each flap
    // extends the wait.
    EXPECT_EQ(g.not_before, t0 + 15'000);
    // After the window a new outage is news again, with a fresh count.
    auto h = start(8, t0 + 16'000);
    EXPECT_TRUE(h.send);
    EXPECT_FALSE(h.withdraw);
    EXPECT_EQ(end(9, t0 + 17'000).flaps, 0);

    // A window of 0 turns holding off, and the recovery may go at once.
    Debouncer off(0);
    EXPECT_EQ(off.decide(unit_event(EventKind::outage_end)).not_before, 0);
    // This uses the debouncer with the 10 s window, so the missing delay comes from the source
    // type: recoveries of virtual units are not held.
    auto virt = unit_event(EventKind::outage_end);
    virt.source_type = SourceType::virtual_ups;
    EXPECT_EQ(d.decide(virt).not_before, 0);
}

TEST(NotifyQueue, NextDeliveryKeepsOrderButLetsHeldRecoveriesWait) {
    const auto item = [](std::uint64_t seq, history::TimeMs not_before, bool held,
                         Priority p = Priority::high) {
        Item i;
        i.seq = seq;
        i.not_before = not_before;
        i.held = held;
        i.priority = p;
        return i;
    };
    struct Case {
        const char* what;
        std::deque<Item> queue;
        // `index` is the position to send now and `wake` the time to look again. When something
        // can be sent there is no wake time, even if other items are waiting.
        std::optional<std::size_t> index;
        std::optional<history::TimeMs> wake;
    };
    // The queue is walked from the head. A held recovery that is not due is stepped over, but a
    // retry that is not due ends the walk, which keeps the order. In "held then retry" item 3 is
    // due yet stays behind the retry, and the wake time is the earlier of 900 and 300.
    const Case cases[] = {
        {"empty", {}, std::nullopt, std::nullopt},
        {"head due", {item(1, 0, false), item(2, 0, false)}, 0, std::nullopt},
        {"retry waits and holds the rest",
         {item(1, 500, false), item(2, 0, false)},
         std::nullopt,
         500},
        {"held recovery passed", {item(1, 900, true), item(2, 0, false)}, 1, std::nullopt},
        {"held then retry",
         {item(1, 900, true), item(2, 300, false), item(3, 0, false)},
         std::nullopt,
         300},
        {"held due goes first", {item(1, 50, true), item(2, 0, false)}, 0, std::nullopt},
        {"only held", {item(1, 900, true), item(2, 700, true)}, std::nullopt, 700},
    };
    for (const auto& c : cases) {
        // The current time is 100, so items with 0 or 50 are due and those from 300 up are not.
        const auto next = next_delivery(c.queue, 100);
        EXPECT_EQ(next.index, c.index) << c.what;
        EXPECT_EQ(next.wake_at, c.wake) << c.what;
    }

    std::deque<Item> q = {item(1, 0, false), item(2, 0, false, Priority::low),
                          item(3, 0, false, Priority::low)};
    EXPECT_EQ(drop_victim(q, std::nullopt), 1u);  // oldest low priority
    // The argument is a sequence number while the result is a position: item 2 sits at position 1
    // and is being sent, so the next low one, at position 2, goes.
    EXPECT_EQ(drop_victim(q, 2), 2u);             // not the one in flight
    std::deque<Item> high = {item(1, 0, false), item(2, 0, false)};
    EXPECT_EQ(drop_victim(high, std::nullopt), 0u);  // oldest when all are high
    EXPECT_EQ(drop_victim(high, 1), 1u);
    std::deque<Item> one = {item(1, 0, false)};
    // The sole item is in flight, so nothing may be dropped and the caller gets no position.
    EXPECT_EQ(drop_victim(one, 1), std::nullopt);
}

}  // namespace
