/*
 * Checks how the text of a history request becomes a typed query, and how stored history goes back
 * out as text. Query strings pass through parse_event_query and parse_series_query, which give
 * either a filled query or an error whose whole message is compared. The time and duration
 * parsers, which return an empty optional on bad input, are also checked on their own. The render
 * tests build events and series by hand and look at the stream message and the points array. The
 * tests share only the constant error prefix, and the current time is passed in as a number.
 */
#include "http/history_api.hpp"

#include <gtest/gtest.h>

using namespace vh::http;
using vh::history::EventKind;
using vh::history::kDay;
using vh::history::TimeMs;

namespace {
const std::string kPrefix = "Failed to deserialize query string: ";
}

// Whole optionals are compared, so a refused text must give nullopt and not zero: "0" is a valid
// time, the empty string is not.
TEST(HistoryQuery, TimesAndDurations) {
    struct Row {
        const char* text;
        std::optional<TimeMs> ms;
    } times[] = {
        {"0", 0},
        {"1766000000123", 1766000000123},
        {"-5", -5},
        {"2026-12-16T20:00:00Z", 1797451200000},
        {"2026-12-16T20:00:00.5Z", 1797451200500},
        {"2026-12-16T20:00:00.123456Z", 1797451200123},  // beyond ms: cut
        {"2026-12-16T20:00:00", std::nullopt},           // no zone: refused
        {"2026-12-16T20:00:00+01:00", std::nullopt},
        {"2026-12-16T20:00:00.Z", std::nullopt},
        {"yesterday", std::nullopt},
        {"12abc", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& r : times) EXPECT_EQ(parse_time(r.text), r.ms) << r.text;
    EXPECT_EQ(format_time(1797451200500), "2026-12-16T20:00:00.500Z");
    // Times before the epoch round down to the second: -1 ms is second -1 plus 999 ms. Division
    // toward zero would give second 0 and a remainder of -1.
    EXPECT_EQ(format_time(-1), "1969-12-31T23:59:59.999Z");

    // A bare number counts as seconds, so 30 and 30s both give 30'000 ms. 99999999999 days is
    // about 8.64e18 ms, which is still below 2^63 (about 9.22e18), so its refusal needs a tighter
    // limit than 64-bit overflow.
    struct Dur {
        const char* text;
        std::optional<TimeMs> ms;
    } durations[] = {
        {"30", 30'000},
        {"30s", 30'000},
        {"5m", 300'000},
        {"2h", 7'200'000},
        {"1d", kDay},
        {"0", std::nullopt},
        {"-1m", std::nullopt},
        {"m", std::nullopt},
        {"", std::nullopt},
        {"1w", std::nullopt},
        {"99999999999d", std::nullopt},
    };
    for (const auto& r : durations) EXPECT_EQ(parse_duration(r.text), r.ms) << r.text;
}

TEST(HistoryQuery, EventsTable) {
    struct Row {
        const char* query;
        std::string error;  // empty: accepted
    } rows[] = {
        {"", ""},
        {"unit=a%20b&kind=outage_end&since=10&until=2026-12-16T20:00:00Z&cursor=7&limit=1000", ""},
        {"other=1&other=2", ""},  // unknown keys are ignored, even twice
        {"kind=nope", kPrefix + "kind: unknown kind `nope`"},
        {"limit=0", kPrefix + "limit: expected 1 to 1000"},
        {"limit=1001", kPrefix + "limit: expected 1 to 1000"},
        {"cursor=0", kPrefix + "cursor: expected a positive event id"},
        {"since=yesterday",
         kPrefix + "since: expected milliseconds since the epoch or an ISO 8601 UTC time"},
        {"limit=5&limit=6", kPrefix + "duplicate field `limit`"},
        {"unit=a&unit=a", kPrefix + "duplicate field `unit`"},
    };
    for (const auto& r : rows) {
        auto q = parse_event_query(r.query);
        if (r.error.empty()) {
            // GoogleTest evaluates the streamed text only when the check fails, so error() is read
            // here only if there is an error.
            EXPECT_TRUE(q.ok()) << r.query << ": " << q.error().message;
        } else {
            ASSERT_FALSE(q.ok()) << r.query;
            EXPECT_EQ(q.error().message, r.error) << r.query;
        }
    }
    // The accepted row again, now for its values: %20 is decoded, plain milliseconds and an ISO
    // time may be mixed, and cursor lands in before_id.
    auto q = parse_event_query(
        "unit=a%20b&kind=outage_end&since=10&until=2026-12-16T20:00:00Z&cursor=7&limit=1000");
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->unit, "a b");
    // This checks that the optional is absent, not that its text is empty.
    EXPECT_FALSE(q->virtual_ups);
    EXPECT_EQ(q->kind, EventKind::outage_end);
    EXPECT_EQ(q->since, 10);
    EXPECT_EQ(q->until, 1797451200000);
    EXPECT_EQ(q->before_id, 7);
    EXPECT_EQ(q->limit, 1000u);
    auto defaults = parse_event_query("virtual_ups=lab");
    ASSERT_TRUE(defaults.ok());
    EXPECT_EQ(defaults->virtual_ups, "lab");
    EXPECT_FALSE(defaults->unit || defaults->kind || defaults->since || defaults->before_id);
    EXPECT_EQ(defaults->limit, 100u);
}

TEST(HistoryQuery, SeriesTable) {
    // A fixed clock makes the default window exact: until is now, and since is until minus kDay.
    // With until=5000 that gives a negative since, which is accepted.
    const TimeMs now = 1'000'000'000'000;
    struct Row {
        // An empty var falls back to battery.charge, but an empty unit counts as missing. since
        // must lie strictly before until, so 200 to 200 is refused.
        const char* query;
        std::string var;  // when accepted
        TimeMs since, until, step;
        std::string error;  // empty: accepted
    } rows[] = {
        // Defaults: battery.charge over the last day, the step chosen later.
        {"unit=u", "battery.charge", now - kDay, now, 0, ""},
        {"unit=u&var=", "battery.charge", now - kDay, now, 0, ""},
        {"unit=u&var=ups.load&since=100&until=200&step=5m", "ups.load", 100, 200, 300'000, ""},
        {"unit=u&until=5000", "battery.charge", 5000 - kDay, 5000, 0, ""},
        {"var=ups.load", "", 0, 0, 0, kPrefix + "missing field `unit`"},
        {"unit=", "", 0, 0, 0, kPrefix + "missing field `unit`"},
        {"unit=u&since=200&until=200", "", 0, 0, 0, kPrefix + "since: must be before until"},
        {"unit=u&step=0", "", 0, 0, 0,
         kPrefix + "step: expected seconds, or a number with s, m, h or d"},
        {"unit=u&until=x", "", 0, 0, 0,
         kPrefix + "until: expected milliseconds since the epoch or an ISO 8601 UTC time"},
        {"unit=u&var=a&var=b", "", 0, 0, 0, kPrefix + "duplicate field `var`"},
    };
    for (const auto& r : rows) {
        auto q = parse_series_query(r.query, now);
        if (!r.error.empty()) {
            ASSERT_FALSE(q.ok()) << r.query;
            EXPECT_EQ(q.error().message, r.error) << r.query;
            continue;
        }
        ASSERT_TRUE(q.ok()) << r.query << ": " << q.error().message;
        EXPECT_EQ(q->unit, "u") << r.query;
        EXPECT_EQ(q->var, r.var) << r.query;
        EXPECT_EQ(q->since, r.since) << r.query;
        EXPECT_EQ(q->until, r.until) << r.query;
        EXPECT_EQ(q->step, r.step) << r.query;
    }
}

TEST(HistoryRender, StreamMessageIsOneEventOnThreeLines) {
    vh::history::Event e;
    e.id = 42;
    e.time = 1797451200500;
    e.source = "ups\n1";  // a line break in a name stays inside the JSON string
    e.kind = EventKind::outage_end;
    e.duration_ms = 9000;
    e.outage_start_id = 40;
    const std::string m = sse_message(e);
    EXPECT_EQ(m.rfind("id: 42\nevent: outage_end\ndata: {", 0), 0u) << m;
    // With fewer than two characters, size() - 2 would wrap around and substr would throw.
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m.substr(m.size() - 2), "\n\n");
    // Three line ends plus the empty line that closes a server-sent event make 4. A raw line break
    // from the source name would make 5 and cut the data field.
    EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 4) << m;
    EXPECT_NE(m.find("\"source\":\"ups\\n1\""), std::string::npos) << m;
    EXPECT_NE(m.find("\"duration_ms\":9000,\"outage_start_id\":40"), std::string::npos) << m;
    EXPECT_NE(m.find("\"time\":\"2026-12-16T20:00:00.500Z\""), std::string::npos) << m;
}

TEST(HistoryRender, SeriesPointsHaveOneShapeInEveryTier) {
    using vh::history::Point;
    using vh::history::sample;
    vh::history::SeriesQuery q{"u", "battery.charge", 0, 120'000, 0};
    // A raw sample must render like a bucket whose avg, min and max are equal and whose n is 1.
    // Whole numbers keep a decimal: 98 is written 98.0.
    struct Row {
        const char* what;
        vh::history::Series series;
        std::string points;
    } rows[] = {
        {"raw samples",
         {0, {sample(1000, 98.5), sample(11'000, 98)}},
         R"([{"t":1000,"avg":98.5,"min":98.5,"max":98.5,"n":1},)"
         R"({"t":11000,"avg":98.0,"min":98.0,"max":98.0,"n":1}])"},
        {"minute buckets, one of a single sample",
         {60'000, {Point{0, 97.5, 97, 98, 6}, Point{60'000, 96, 96, 96, 1}}},
         R"([{"t":0,"avg":97.5,"min":97.0,"max":98.0,"n":6},)"
         R"({"t":60000,"avg":96.0,"min":96.0,"max":96.0,"n":1}])"},
        {"no samples", {0, {}}, "[]"},
    };
    for (const auto& r : rows) {
        const std::string out = render_series(q, r.series);
        const auto at = out.find("\"points\":");
        ASSERT_NE(at, std::string::npos) << r.what << ": " << out;
        // The search text is 9 characters long, so at + 9 is where the array starts. Comparing the
        // whole rest also proves that points is the last member.
        EXPECT_EQ(out.substr(at + 9), r.points + "}") << r.what;
    }
}
