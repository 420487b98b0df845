// The recorder against a real database: one power cut of a unit becomes its
// events in order, with the outage paired, a virtual UPS verdict change and
// samples; a restart picks up the open outage; retention rolls samples up
// and drops what is older than kept; the minute buckets kept at write time
// answer what the samples would.
#include "history/recorder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <functional>
#include <future>
#include <string>

#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

using namespace vh;
using namespace vh::history;
using namespace std::chrono_literals;

namespace {

Settings settings() {
    Settings s;
    s.nut_servers.push_back({"127.0.0.1", 3493, {}, {}, {}});
    NutEmulatorConfig e;
    e.virtual_ups.push_back({"lab", "seq1", {}, true});
    s.emulator = e;
    return s;
}

std::shared_ptr<store::Database> open_db(const std::filesystem::path& dir) {
    store::Options o;
    o.dir = dir;
    o.commit_interval = 10ms;
    return store::Database::open(o);
}

VariablesPtr vars(const char* status, double charge) {
    return std::make_shared<const UpsVariables>(
        UpsVariables{{"ups.status", status},
                     {"battery.charge", std::to_string(charge)},
                     {"battery.runtime", "600"},
                     {"ups.load", "30"},
                     {"input.voltage", "n/a"}});
}

std::vector<std::string> kinds_of(const std::vector<Event>& newest_first) {
    std::vector<std::string> out;
    for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it)
        out.push_back(std::string(to_string(it->kind)) + ":" + it->source);
    return out;
}

}  // namespace

TEST(Recorder, OnePowerCutInOrderAndAcrossARestart) {
    test::TempDir dir("vh-history-test");
    boost::asio::io_context io;
    {
        auto db = open_db(dir.path());
        auto rec = std::make_shared<Recorder>(db, settings());
        rec->start();
        TagMap tags{{"seq1", {"seq1"}}};
        rec->inventory_installed({std::vector<std::string>{"seq1"}}, tags);
        rec->readings_stored({{"seq1", vars("OL", 100)}});
        rec->readings_stored({{"seq1", vars("OB DISCHRG", 71)}});
        rec->readings_stored({{"seq1", vars("OB DISCHRG LB", 12)}});
        rec->readings_stored({{"seq1", vars("OL CHRG", 15)}});
        rec->readings_stored({{"seq1", vars("OB", 14)}});  // a second cut, open at the stop
        rec->server_reachability(0, false, "connection refused", {});
        rec->stop();

        auto page = test::run_task(io, rec->events({}));
        ASSERT_TRUE(page) << page.error().message;
        EXPECT_EQ(
            kinds_of(page->events),
            (std::vector<std::string>{
                "gateway_start:volthaven", "unit_joined:seq1",
                // The first reading (OL) only sets what later ones compare with.
                // OB DISCHRG: the strict virtual UPS goes from ok to warning.
                "status_change:seq1", "outage_start:seq1", "verdict_change:lab",
                "status_change:lab",
                // LB: critical.
                "status_change:seq1", "verdict_change:lab", "status_change:lab",
                // OL CHRG: the outage ends, the virtual UPS is ok again.
                "status_change:seq1", "outage_end:seq1", "verdict_change:lab", "status_change:lab",
                // OB again: a second outage, still open at the stop.
                "status_change:seq1", "outage_start:seq1", "verdict_change:lab",
                "status_change:lab", "comm_lost:127.0.0.1:3493", "gateway_stop:volthaven"}));
        // Ids grow with time; the outage end points at its start.
        const Event* end = nullptr;
        const Event* start = nullptr;
        for (const auto& e : page->events) {
            if (e.kind == EventKind::outage_end) end = &e;
            if (e.kind == EventKind::outage_start && (!start || e.id < start->id)) start = &e;
        }
        ASSERT_TRUE(end && start);
        EXPECT_EQ(end->outage_start_id, start->id);
        ASSERT_TRUE(end->duration_ms);
        EXPECT_GE(*end->duration_ms, 0);
        EXPECT_EQ(start->readings.charge, 71.0);

        // Filters and paging.
        EventQuery q;
        q.kind = EventKind::status_change;
        q.unit = "seq1";
        q.limit = 2;
        auto first = test::run_task(io, rec->events(q));
        ASSERT_TRUE(first);
        ASSERT_EQ(first->events.size(), 2u);
        ASSERT_TRUE(first->next_cursor);
        EXPECT_EQ(first->events[0].after, "OB");
        q.before_id = first->next_cursor;
        q.limit = 10;
        auto rest = test::run_task(io, rec->events(q));
        ASSERT_TRUE(rest);
        EXPECT_EQ(rest->events.size(), 2u);
        EXPECT_FALSE(rest->next_cursor);

        // Samples: charge at each of the five readings; input.voltage was no number.
        auto charge = test::run_task(
            io, rec->series({"seq1", "battery.charge", now_ms() - kHour, now_ms() + 1000, 0}));
        ASSERT_TRUE(charge);
        EXPECT_GE(charge->points.size(), 1u);
        auto voltage = test::run_task(
            io, rec->series({"seq1", "input.voltage", now_ms() - kHour, now_ms() + 1000, 0}));
        ASSERT_TRUE(voltage);
        EXPECT_TRUE(voltage->points.empty());
    }
    {
        // The next run knows the open outage and the last status: power back
        // while it was down closes the outage, with no status_change for the
        // unchanged words.
        auto db = open_db(dir.path());
        auto rec = std::make_shared<Recorder>(db, settings());
        rec->start();
        rec->inventory_installed({std::vector<std::string>{"seq1"}}, {{"seq1", {"seq1"}}});
        rec->readings_stored({{"seq1", vars("OL", 90)}});
        ASSERT_TRUE(rec->flush(10s));
        EventQuery q;
        q.unit = "seq1";
        q.limit = 2;
        auto page = test::run_task(io, rec->events(q));
        ASSERT_TRUE(page);
        EXPECT_EQ(kinds_of(page->events),
                  (std::vector<std::string>{"status_change:seq1", "outage_end:seq1"}));
        EXPECT_EQ(page->events[1].before, "OB");
        EXPECT_EQ(page->events[1].after, "OL");
        rec->stop();
    }
}

// What a restart and an outage of a server must not do: announce an outage
// once per attempt, announce an outage that went on across the restart
// again, or judge a virtual UPS on half of its tag (the units of the first
// server read, the second's not yet), which made a verdict pair out of
// nothing at every start.
TEST(Recorder, EventsOnlyForChangesAcrossOutagesAndRestarts) {
    test::TempDir dir("vh-history-test");
    boost::asio::io_context io;
    Settings s;
    s.nut_servers.resize(2);
    s.nut_servers[0].host = s.nut_servers[1].host = "127.0.0.1";
    s.nut_servers[0].port = 3493;
    s.nut_servers[1].port = 3494;
    NutEmulatorConfig e;
    e.virtual_ups.push_back({"both", "site", {}, true});
    s.emulator = e;
    const TagMap tags{{"site", {"a", "b"}}, {"a", {"a"}}, {"b", {"b"}}};
    const std::vector<std::optional<std::vector<std::string>>> listed{
        std::vector<std::string>{"a"}, std::vector<std::string>{"b"}};
    auto run = [&](const std::function<void(Recorder&)>& observe) {
        auto rec = std::make_shared<Recorder>(open_db(dir.path()), s);
        rec->start();
        observe(*rec);
        rec->stop();
        auto page = test::run_task(io, rec->events({}));
        EXPECT_TRUE(page);
        std::vector<Event> mine;  // this run's, oldest first
        for (auto it = page->events.rbegin(); it != page->events.rend(); ++it) {
            if (it->kind == EventKind::gateway_start) mine.clear();
            mine.push_back(*it);
        }
        return mine;
    };
    auto first = run([&](Recorder& rec) {
        rec.inventory_installed(listed, tags);
        rec.readings_stored({{"a", vars("OL", 100)}});  // half of "site"
        rec.readings_stored({{"b", vars("OL", 100)}});
        rec.server_reachability(1, false, "connection refused", {});
        rec.server_reachability(1, false, "connection refused", {});  // the same outage
        rec.server_reachability(1, true, {}, {3, 5s});
        rec.server_reachability(0, false, "timed out", {});  // still out at the stop
    });
    EXPECT_EQ(kinds_of({first.rbegin(), first.rend()}),
              (std::vector<std::string>{"gateway_start:volthaven", "unit_joined:a", "unit_joined:b",
                                        "comm_lost:127.0.0.1:3494", "comm_restored:127.0.0.1:3494",
                                        "comm_lost:127.0.0.1:3493", "gateway_stop:volthaven"}));
    ASSERT_EQ(first.size(), 7u);
    EXPECT_EQ(first[4].duration_ms, 5000);
    EXPECT_EQ(first[4].detail, "answers again after 3 failed attempts");

    auto second = run([&](Recorder& rec) {
        rec.server_reachability(0, false, "timed out", {});  // the outage goes on
        rec.server_reachability(0, true, {}, {1, 2s});       // ... and ends
        rec.inventory_installed(listed, tags);
        rec.readings_stored({{"b", vars("OL", 100)}});
        rec.readings_stored({{"a", vars("OL", 100)}});
    });
    EXPECT_EQ(kinds_of({second.rbegin(), second.rend()}),
              (std::vector<std::string>{"gateway_start:volthaven", "comm_restored:127.0.0.1:3493",
                                        "gateway_stop:volthaven"}));
    // Measured from the outage's start in the first run, not from this run's 2 s.
    ASSERT_EQ(second.size(), 3u);
    ASSERT_TRUE(second[1].duration_ms);
    EXPECT_GE(*second[1].duration_ms, 0);
    EXPECT_GE(second[1].time - *second[1].duration_ms, first[5].time - 1);

    // A member known unreadable counts as judged: the verdict moves.
    auto third = run([&](Recorder& rec) {
        rec.inventory_installed(listed, tags);
        rec.readings_stored({{"a", vars("OL", 100)}});
        rec.reading_failed("b", "ERR DATA-STALE");
        rec.readings_stored({{"a", vars("OL", 100)}});
    });
    EXPECT_EQ(kinds_of({third.rbegin(), third.rend()}),
              (std::vector<std::string>{"gateway_start:volthaven", "comm_lost:b",
                                        "verdict_change:both", "gateway_stop:volthaven"}));
}

TEST(Recorder, RetentionRollsUpAndPrunes) {
    test::TempDir dir("vh-history-test");
    boost::asio::io_context io;
    auto db = open_db(dir.path());
    Settings s = settings();
    s.history.raw_hours = 1;
    s.history.minute_days = 2;
    s.history.retention_days = 10;
    auto rec = std::make_shared<Recorder>(db, s);
    rec->start();
    const TimeMs now = now_ms();
    const TimeMs hour_ago = (now - 3 * kHour) / kMinute * kMinute;
    const TimeMs days_ago = (now - 5 * kDay) / kHour * kHour;
    const TimeMs too_old = now - 20 * kDay;
    // Raw samples 3 h old (kept 1 h), minute rows 5 days old (kept 2 days),
    // and an event and an hour row beyond the 10 days kept.
    auto seeded = test::run_task(io, db->write([&](store::Db& sql) -> Result<void> {
        auto r = sql.exec("INSERT INTO series(id, unit, var) VALUES(1, 'seq1', 'ups.load')");
        if (!r) return r;
        auto raw = sql.prepare("INSERT INTO samples(series, t, v) VALUES(1, ?1, ?2)");
        for (int i = 0; i < 6; ++i) {
            raw->bind(1, hour_ago + i * 10'000).bind(2, static_cast<double>(10 * i));
            if (auto x = raw->run(); !x) return x;
            raw->reset();
        }
        auto minute = sql.prepare(
            "INSERT INTO samples_1m(series, t, avg, min, max, n) VALUES(1, ?1, ?2, ?2, ?2, 6)");
        for (int i = 0; i < 3; ++i) {
            minute->bind(1, days_ago + i * kMinute).bind(2, static_cast<double>(i));
            if (auto x = minute->run(); !x) return x;
            minute->reset();
        }
        auto old = sql.prepare(
            "INSERT INTO samples_1h(series, t, avg, min, max, n) VALUES(1, ?1, 1, 1, 1, 360)");
        old->bind(1, too_old);
        if (auto x = old->run(); !x) return x;
        auto ev = sql.prepare(
            "INSERT INTO events(t, source_type, source, kind, status_before, status_after, gained, "
            "lost, detail) VALUES(?1, 'unit', 'seq1', 'status_change', 'OL', 'OB', 'OB', 'OL', "
            "'')");
        ev->bind(1, too_old);
        return ev->run();
    }));
    ASSERT_TRUE(seeded) << seeded.error().message;

    auto done = test::run_task(io, rec->maintain());
    ASSERT_TRUE(done) << done.error().message;

    struct Counts {
        std::int64_t raw, minute, hour, old_events;
    };
    auto counts = db->read_now<Counts>([&](store::Db& sql) -> Result<Counts> {
        Counts c{};
        c.raw = sql.query_int("SELECT count(*) FROM samples").value();
        c.minute = sql.query_int("SELECT count(*) FROM samples_1m").value();
        c.hour = sql.query_int("SELECT count(*) FROM samples_1h").value();
        auto ev = sql.prepare("SELECT count(*) FROM events WHERE t < ?1");
        ev->bind(1, now - 10 * kDay);
        (void)ev->step();
        c.old_events = ev->int64(0);
        return c;
    });
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->raw, 0);     // all six into one minute bucket
    EXPECT_EQ(counts->minute, 1);  // that bucket; the 5-day-old ones moved on
    EXPECT_EQ(counts->hour, 1);    // the three minutes in one hour; the 20-day-old row gone
    EXPECT_EQ(counts->old_events, 0);

    auto minute = test::run_task(
        io, rec->series({"seq1", "ups.load", hour_ago - kMinute, hour_ago + kMinute, 0}));
    ASSERT_TRUE(minute);
    ASSERT_EQ(minute->points.size(), 1u);
    EXPECT_EQ(minute->points[0], (Point{hour_ago, 25, 0, 50, 6}));
    auto hour = test::run_task(io, rec->series({"seq1", "ups.load", days_ago - kDay, now, 0}));
    ASSERT_TRUE(hour);
    ASSERT_GE(hour->points.size(), 1u);
    EXPECT_EQ(hour->points[0], (Point{days_ago, 1, 0, 2, 18}));
    rec->stop();
}

TEST(Recorder, SubscriptionDroppedRightAfterItsCancel) {
    // An event stream cancels its subscription and is destroyed before the
    // loop runs again (a client gone while the service stops): the
    // cancellation still runs on a live subscription (ASan checks).
    test::TempDir dir("vh-history-test");
    boost::asio::io_context io;
    auto rec = std::make_shared<Recorder>(open_db(dir.path()), settings());
    rec->start();
    auto sub = rec->subscribe(io.get_executor());
    std::weak_ptr<Subscription> watch = sub;
    sub->cancel();
    EXPECT_TRUE(sub->overflowed());  // a cancelled stream reads as ended
    rec->unsubscribe(sub);
    sub.reset();
    EXPECT_FALSE(watch.expired());  // the pending cancellation holds it
    io.run();
    EXPECT_TRUE(watch.expired());
    rec->stop();
}

namespace {

// ups.load written through the recorder at `count` times 10 s apart from
// `from` (values with two decimals, so that sums round); the points written
// are added to `out`.
void write_loads(Recorder& rec, TimeMs& clock, TimeMs from, int count, std::vector<Point>& out) {
    for (int i = 0; i < count; ++i) {
        clock = from + i * 10'000;
        const std::string text = fmt::format("{:.2f}", 20 + ((i * 37) % 11) * 0.37);
        rec.readings_stored({{"seq1", std::make_shared<const UpsVariables>(UpsVariables{
                                          {"ups.status", "OL"}, {"ups.load", text}})}});
        // A poll at a time, as they come (the history's queue is bounded).
        EXPECT_TRUE(rec.wait_derived(10s));
        out.push_back(sample(clock, std::stod(text)));
    }
}

// The series the recorder answers equals the samples bucketed here: exactly
// (every bit of the average) when `exact`, else the average up to rounding
// (sums taken in another order).
void expect_series(boost::asio::io_context& io, Recorder& rec, TimeMs since, TimeMs until,
                   TimeMs step, std::vector<Point> samples, bool exact) {
    SCOPED_TRACE(fmt::format("step {} s, {} to {}", step / 1000, since, until));
    std::erase_if(samples, [&](const Point& p) { return p.t < since || p.t >= until; });
    std::stable_sort(samples.begin(), samples.end(),
                     [](const Point& a, const Point& b) { return a.t < b.t; });
    const auto want = downsample(samples, step);
    auto got = test::run_task(io, rec.series({"seq1", "ups.load", since, until, step}));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->step, step);
    ASSERT_EQ(got->points.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got->points[i].t, want[i].t);
        EXPECT_EQ(got->points[i].n, want[i].n);
        EXPECT_EQ(got->points[i].min, want[i].min);
        EXPECT_EQ(got->points[i].max, want[i].max);
        if (exact)
            EXPECT_EQ(got->points[i].avg, want[i].avg);
        else
            EXPECT_NEAR(got->points[i].avg, want[i].avg, 1e-12 * std::abs(want[i].avg));
    }
}

std::int64_t rows(store::Database& db, const char* table) {
    return db
        .read_now<std::int64_t>([&](store::Db& sql) {
            return sql.query_int(fmt::format("SELECT count(*) FROM {}", table));
        })
        .value();
}

}  // namespace

// The minute buckets kept as samples are written answer what bucketing the
// samples themselves would, for ranges that cut minutes, for buckets wider
// than a minute, across a roll-up that cuts an hour's bucket in two, and
// for a sample timed before the roll-up (the clock set back).
TEST(Recorder, LiveMinuteBucketsAnswerWhatTheSamplesWould) {
    test::TempDir dir("vh-history-test");
    boost::asio::io_context io;
    auto db = open_db(dir.path());
    Settings s = settings();
    s.history.raw_hours = 1;
    s.history.minute_days = 2;
    TimeMs clock = now_ms();
    auto rec = std::make_shared<Recorder>(db, s, [&clock] { return clock; });
    rec->start();
    // Twenty minutes of samples around the hour H, 3 s past each 10 s.
    const TimeMs h = bucket_start(now_ms() - 5 * kHour, kHour);
    const TimeMs first = h - 10 * kMinute + 3'000;
    std::vector<Point> written;
    write_loads(*rec, clock, first, 120, written);
    ASSERT_TRUE(rec->flush(10s));
    EXPECT_EQ(rows(*db, "samples"), 120);
    // The newest minute's bucket is kept in memory until a later one begins.
    EXPECT_EQ(rows(*db, "samples_1m_live"), 19);
    expect_series(io, *rec, first, clock + 1, kMinute, written, true);

    // Ends inside a minute: those minutes come from the samples.
    const TimeMs since = first + 25'000;
    const TimeMs until = h + 7 * kMinute + 31'000;
    clock = until + kMinute;
    expect_series(io, *rec, since, until, kMinute, written, true);
    expect_series(io, *rec, since, until, 30'000, written, true);  // from the samples
    expect_series(io, *rec, since, until, 5 * kMinute, written, false);
    expect_series(io, *rec, since, until, kHour, written, false);
    expect_series(io, *rec, h - kMinute, h + kMinute, kMinute, written, true);

    // Raw samples kept an hour: the roll-up cuts at H + 3 min, inside the
    // hour bucket of H (three minutes rolled up, seven live).
    clock = h + 3 * kMinute + kHour + 30'000;
    auto done = test::run_task(io, rec->maintain());
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(rows(*db, "samples_1m"), 13);
    EXPECT_EQ(rows(*db, "samples_1m_live"), 6);  // and the seventh minute in memory
    EXPECT_EQ(rows(*db, "samples"), 42);
    expect_series(io, *rec, h - 10 * kMinute, h + 10 * kMinute, kMinute, written, false);
    expect_series(io, *rec, h - 10 * kMinute, until, 5 * kMinute, written, false);
    expect_series(io, *rec, h - kHour, h + kHour, kHour, written, false);

    // A sample timed in a minute rolled up already: its bucket takes it in,
    // before the next roll-up and after it.
    clock = h - 5 * kMinute + 5'500;
    rec->readings_stored({{"seq1", std::make_shared<const UpsVariables>(
                                       UpsVariables{{"ups.status", "OL"}, {"ups.load", "99.5"}})}});
    written.push_back(sample(clock, 99.5));
    ASSERT_TRUE(rec->flush(10s));
    expect_series(io, *rec, h - 10 * kMinute, h + 10 * kMinute, kMinute, written, false);
    clock = h + 3 * kMinute + kHour + 30'000;
    done = test::run_task(io, rec->maintain());
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(rows(*db, "samples_1m"), 13);
    EXPECT_EQ(rows(*db, "samples_1m_live"), 6);
    expect_series(io, *rec, h - 10 * kMinute, h + 10 * kMinute, kMinute, written, false);
    expect_series(io, *rec, h - kHour, h + kHour, kHour, written, false);
    rec->stop();
}

// Samples kept by a version without the live minute buckets get theirs
// when the tables are brought up to date.
TEST(Recorder, LiveMinuteBucketsMadeForSamplesOfAnEarlierVersion) {
    test::TempDir dir("vh-history-test");
    boost::asio::io_context io;
    TimeMs clock = now_ms();
    const TimeMs first = bucket_start(clock - 2 * kHour, kHour) + 7'000;
    std::vector<Point> written;
    {
        auto db = open_db(dir.path());
        auto rec = std::make_shared<Recorder>(db, settings(), [&clock] { return clock; });
        rec->start();
        write_loads(*rec, clock, first, 90, written);
        rec->stop();
        auto back = test::run_task(io, db->write([](store::Db& sql) -> Result<void> {
            if (auto r = sql.exec("DROP TABLE samples_1m_live"); !r) return r;
            return sql.exec("UPDATE schema_versions SET version = 1 WHERE owner = 'history'");
        }));
        ASSERT_TRUE(back) << back.error().message;
    }
    auto db = open_db(dir.path());
    auto rec = std::make_shared<Recorder>(db, settings(), [&clock] { return clock; });
    rec->start();
    EXPECT_EQ(rows(*db, "samples_1m_live"), 15);
    expect_series(io, *rec, first, clock + 1, kMinute, written, true);
    rec->stop();
}

// The bucket of the minute being sampled lives in memory only: a process
// killed mid-minute loses it, and the next start makes it again from the
// samples, so that the series reads the same before and after, and the
// samples of the rest of that minute join it.
TEST(Recorder, MinuteKeptInMemoryMadeAgainAfterAKill) {
    test::TempDir dir("vh-history-test");
    boost::asio::io_context io;
    TimeMs clock = now_ms();
    const TimeMs first = bucket_start(clock - 2 * kHour, kHour) + 7'000;
    std::vector<Point> written;
    {
        auto db = open_db(dir.path());
        auto rec = std::make_shared<Recorder>(db, settings(), [&clock] { return clock; });
        rec->start();
        write_loads(*rec, clock, first, 40, written);  // 6 minutes and 4 samples of the 7th
        ASSERT_TRUE(rec->flush(10s));
        EXPECT_EQ(rows(*db, "samples_1m_live"), 6);
        // No stop: what the writer kept in memory is gone.
    }
    auto db = open_db(dir.path());
    auto rec = std::make_shared<Recorder>(db, settings(), [&clock] { return clock; });
    rec->start();
    ASSERT_TRUE(rec->flush(10s));
    EXPECT_EQ(rows(*db, "samples_1m_live"), 7);
    expect_series(io, *rec, first, clock + 1, kMinute, written, true);
    std::vector<Point> more;
    write_loads(*rec, clock, first + 40 * 10'000, 20, more);
    written.insert(written.end(), more.begin(), more.end());
    ASSERT_TRUE(rec->flush(10s));
    EXPECT_EQ(rows(*db, "samples_1m_live"), 9);
    expect_series(io, *rec, first, clock + 1, kMinute, written, true);
    expect_series(io, *rec, first, clock + 1, 5 * kMinute, written, false);
    rec->stop();
}

// A store whose writer stalls (a disk that hangs) does not make the history
// hold every poll's samples in memory: beyond a bound a poll's samples are
// not kept; the ones admitted are written once the writer moves again.
TEST(Recorder, SamplesWaitingForAStalledStoreAreBounded) {
    test::TempDir dir("vh-history-test");
    auto db = open_db(dir.path());
    TimeMs clock = now_ms() - kHour;
    auto rec = std::make_shared<Recorder>(db, settings(), [&clock] { return clock; });
    rec->start();
    ASSERT_TRUE(rec->flush(10s));
    std::promise<void> release;
    db->post([held = release.get_future().share()](store::Db&) -> Result<void> {
        held.wait();
        return {};
    });
    // 400 polls, in rounds that the history's own queue takes whole (no
    // assertion stops the test before the writer is let go).
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 40; ++i) {
            clock += 1000;
            rec->readings_stored({{"seq1", vars("OL", 50 + i % 7)}});
        }
        EXPECT_TRUE(rec->wait_derived(10s));
    }
    release.set_value();
    ASSERT_TRUE(rec->flush(10s));
    // battery.charge, battery.runtime and ups.load of the polls admitted.
    EXPECT_EQ(rows(*db, "samples"), 300 * 3);
    rec->stop();
}
