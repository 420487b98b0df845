// Events from status words and verdicts, and the downsampling of samples:
// each rule a row.
#include "history/derive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "history/series.hpp"

using namespace vh;
using namespace vh::history;
using ::testing::ElementsAreArray;

namespace {

// A cut-down event for the table rows: time, source and readings are left out because the loop in
// the status test checks them apart, with the same values for each event. The defaulted comparison
// is order-sensitive for the word lists, so a row must name gained and lost words in the order
// they stand in the status string.
struct Brief {
    EventKind kind;
    std::vector<std::string> gained;
    std::vector<std::string> lost;
    std::optional<std::int64_t> duration_ms;
    bool operator==(const Brief&) const = default;
};

// Lets a failed match print the events in readable form. A missing duration prints as "-", so it
// can't be mistaken for a length of 0.
std::ostream& operator<<(std::ostream& os, const Brief& b) {
    os << to_string(b.kind) << " +[";
    for (const auto& g : b.gained) os << g << ' ';
    os << "] -[";
    for (const auto& l : b.lost) os << l << ' ';
    return os << "] " << (b.duration_ms ? std::to_string(*b.duration_ms) : "-");
}

std::vector<Brief> briefs(const std::vector<Event>& events) {
    std::vector<Brief> out;
    for (const auto& e : events) out.push_back({e.kind, e.gained, e.lost, e.duration_ms});
    return out;
}

// A fixed instant instead of the clock, so that times and durations can be compared exactly.
constexpr TimeMs kT = 1'800'000'000'000;

}  // namespace

TEST(DeriveStatus, WordsGainedAndLostAndOutagesPaired) {
    const auto S = EventKind::status_change;
    const auto start = EventKind::outage_start;
    const auto end = EventKind::outage_end;
    const std::optional<OpenOutage> none;
    // Began 90'000 ms before kT under id 17. A row that closes it therefore expects the duration
    // kT - (kT - 90'000) = 90'000, and the end event has to point back to 17.
    const OpenOutage open{kT - 90'000, 17};
    // An absent status before means nothing was seen yet, as after a restart, while an empty
    // status after means nothing was reported now. Neither yields gained or lost words. An outage
    // opened by the call itself is expected to start at kT with id 0.
    struct Row {
        const char* what;
        std::optional<std::string> before;
        std::string after;
        std::optional<OpenOutage> outage;
        std::vector<Brief> want;
        std::optional<OpenOutage> outage_after;
    } rows[] = {
        {"first sight on line: nothing to compare", std::nullopt, "OL", none, {}, none},
        {"first sight on battery opens an outage",
         std::nullopt,
         "OB DISCHRG",
         none,
         {{start, {}, {}, {}}},
         OpenOutage{kT, 0}},
        {"unchanged", "OL", "OL", none, {}, none},
        {"order and repetition are no change", "OL CHRG", "CHRG  OL OL", none, {}, none},
        {"power cut: OB gained, OL lost, outage opens",
         "OL",
         "OB DISCHRG",
         none,
         {{S, {"OB", "DISCHRG"}, {"OL"}, {}}, {start, {}, {}, {}}},
         OpenOutage{kT, 0}},
        {"low battery during the outage",
         "OB DISCHRG",
         "OB DISCHRG LB",
         open,
         {{S, {"LB"}, {}, {}}},
         open},
        {"power back: the open outage closes with its length",
         "OB DISCHRG LB",
         "OL CHRG",
         open,
         {{S, {"OL", "CHRG"}, {"OB", "DISCHRG", "LB"}, {}}, {end, {}, {}, 90'000}},
         none},
        {"restart during an outage: OB seen again opens nothing new",
         std::nullopt,
         "OB",
         open,
         {},
         open},
        {"restart after the power came back: the outage closes",
         std::nullopt,
         "OL",
         open,
         {{end, {}, {}, 90'000}},
         none},
        {"words that are no power state",
         "OL",
         "OL BYPASS OVER ALARM",
         none,
         {{S, {"BYPASS", "OVER", "ALARM"}, {}, {}}},
         none},
        {"forced shutdown and calibration",
         "OL CAL",
         "OL FSD",
         none,
         {{S, {"FSD"}, {"CAL"}, {}}},
         none},
        {"no status reported changes nothing", "OB", "", open, {}, open},
        {"replacing the battery", "OL", "OL RB", none, {{S, {"RB"}, {}, {}}}, none},
    };
    for (const auto& r : rows) {
        // The earlier status and the open outage go in as arguments and the outage to carry
        // forward comes back in the result, so each row stands alone and their order doesn't
        // matter.
        const auto out = derive_status(SourceType::unit, "seq1", r.before, r.after,
                                       Readings{50.0, 600.0, 30.0}, kT, r.outage, true);
        // The match is ordered: where one call yields both, the status change must come before the
        // outage event.
        EXPECT_THAT(briefs(out.events), ElementsAreArray(r.want)) << r.what;
        EXPECT_EQ(out.outage, r.outage_after) << r.what;
        for (const auto& e : out.events) {
            EXPECT_EQ(e.time, kT) << r.what;
            EXPECT_EQ(e.source, "seq1") << r.what;
            EXPECT_EQ(e.readings, (Readings{50.0, 600.0, 30.0})) << r.what;
            // Each row that expects an end passes in the outage with id 17, so one constant serves
            // them all.
            if (e.kind == end) {
                EXPECT_EQ(e.outage_start_id, 17) << r.what;
            }
        }
    }
}

// The same step from OL to OB that opens an outage for a unit must give just the status change
// here, and no outage to carry forward.
TEST(DeriveStatus, VirtualUpsStatusHasNoOutages) {
    const auto out =
        derive_status(SourceType::virtual_ups, "rack1", "OL", "OB", {}, kT, std::nullopt, false);
    // Stops the test on a wrong count, so that the element access below can't run past the end of
    // the vector.
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0].kind, EventKind::status_change);
    EXPECT_EQ(out.events[0].source_type, SourceType::virtual_ups);
    EXPECT_FALSE(out.outage);
}

TEST(DeriveVerdict, OnlyChangesOfAKnownVerdict) {
    struct Row {
        std::optional<std::string> before;
        std::string after;
        bool event;
    } rows[] = {
        {std::nullopt, "ok", false},   {"ok", "ok", false},     {"ok", "critical", true},
        {"critical", "warning", true}, {"warning", "ok", true},
    };
    for (const auto& r : rows) {
        auto e = derive_verdict("rack1", r.before, r.after, {}, kT);
        // Has to be an ASSERT: once it passes, an event exists only in rows that expect one, and
        // those all have an earlier verdict, so dereferencing r.before below is valid.
        ASSERT_EQ(e.has_value(), r.event) << r.before.value_or("-") << " -> " << r.after;
        if (e) {
            EXPECT_EQ(e->kind, EventKind::verdict_change);
            EXPECT_EQ(e->before, *r.before);
            EXPECT_EQ(e->after, r.after);
        }
    }
}

// Text that isn't a number and a number too large for a double (1e400) both become an absent
// reading, not 0 or infinity, and neither spoils the valid charge beside them.
TEST(Readings, NumbersOnly) {
    const UpsVariables v{
        {"battery.charge", "71"}, {"battery.runtime", "n/a"}, {"ups.load", "1e400"}};
    EXPECT_EQ(readings_of(v), (Readings{71.0, std::nullopt, std::nullopt}));
}

TEST(Downsample, BucketsWeighAverageAndKeepExtremes) {
    // A point is written as time, average, minimum, maximum and sample count. The weighted row
    // works out as (10 * 3 + 40 * 1) / 4 = 17.5, where a plain mean of the two averages would give
    // 25. The row before the epoch needs a true floor: integer division truncates -1 / 60'000 to 0
    // and would put the point in bucket 0 instead of -60'000.
    struct Row {
        const char* what;
        std::vector<Point> in;
        TimeMs step;
        std::vector<Point> want;
    } rows[] = {
        {"no points", {}, 60'000, {}},
        {"step 0 keeps the points", {sample(1, 5), sample(2, 7)}, 0, {sample(1, 5), sample(2, 7)}},
        {"one bucket from raw samples",
         {sample(60'000, 10), sample(70'000, 20), sample(119'999, 60)},
         60'000,
         {{60'000, 30, 10, 60, 3}}},
        {"bucket edges: the end belongs to the next bucket",
         {sample(59'999, 1), sample(60'000, 3)},
         60'000,
         {{0, 1, 1, 1, 1}, {60'000, 3, 3, 3, 1}}},
        {"aggregates weigh by their sample counts",
         {{0, 10, 5, 12, 3}, {60'000, 40, 40, 40, 1}},
         3'600'000,
         {{0, 17.5, 5, 40, 4}}},
        {"gaps leave no empty buckets",
         {sample(0, 1), sample(180'000, 2)},
         60'000,
         {{0, 1, 1, 1, 1}, {180'000, 2, 2, 2, 1}}},
        {"times before the epoch floor downwards",
         {sample(-1, 4)},
         60'000,
         {{-60'000, 4, 4, 4, 1}}},
    };
    for (const auto& r : rows) EXPECT_EQ(downsample(r.in, r.step), r.want) << r.what;
}

TEST(Downsample, BuilderBoundsTheAnswerAndCountsLatePoints) {
    // Raw points while they fit; the one beyond the limit turns them all
    // into buckets.
    SeriesBuilder raw(0, 60'000, 3);
    // Three points just fill the limit of 3, so the step stays 0. Their values 0, 1 and 2 give the
    // first bucket below its average of 1.
    for (TimeMs t : {0, 10'000, 20'000}) raw.add(sample(t, static_cast<double>(t / 10'000)));
    EXPECT_EQ(raw.step(), 0);
    raw.add(sample(70'000, 9));
    EXPECT_EQ(raw.step(), 60'000);
    // Finishing needs an rvalue, so the step is read before the builder is given up.
    EXPECT_EQ(std::move(raw).finish(), (std::vector<Point>{{0, 1, 0, 2, 3}, {60'000, 9, 9, 9, 1}}));

    // Points out of order (a clock set back) land in their buckets.
    SeriesBuilder late(60'000, 60'000, 10);
    // Starting with a step of 60'000 gives buckets from the first point on, although four points
    // are well under the limit of 10. Times 0 and 10'000 share bucket 0 with average (3 + 7) / 2 =
    // 5, and the result comes out in time order although the later bucket was filled first.
    for (const auto& p : {sample(120'000, 1), sample(0, 3), sample(130'000, 5), sample(10'000, 7)})
        late.add(p);
    EXPECT_EQ(std::move(late).finish(),
              (std::vector<Point>{{0, 5, 3, 7, 2}, {120'000, 3, 1, 5, 2}}));

    // Points that stay raw must come out sorted by time as well.
    SeriesBuilder unsorted(0, 60'000, 10);
    unsorted.add(sample(2, 1));
    unsorted.add(sample(1, 2));
    EXPECT_EQ(std::move(unsorted).finish(), (std::vector<Point>{sample(1, 2), sample(2, 1)}));
}

TEST(Downsample, TierFollowsTheAgeOfTheRangeStart) {
    const TimeMs now = kT;
    // Ages up to which raw and minute data serve a range. The rows sit close to both limits: a
    // start 23 hours back still reads raw while 23.5 hours already reads minutes, and 30 days less
    // 2 hours reads minutes while exactly 30 days reads hours.
    const TimeMs raw = kDay, minute = 30 * kDay;
    struct Row {
        TimeMs since;
        Tier want;
    } rows[] = {
        {now - 6 * kHour, Tier::raw},
        {now - 23 * kHour, Tier::raw},
        {now - kDay + 30 * kMinute, Tier::minute},  // within the slack of the roll-up
        {now - 7 * kDay, Tier::minute},
        {now - 30 * kDay + 2 * kHour, Tier::minute},
        {now - 30 * kDay, Tier::hour},
        {now - 365 * kDay, Tier::hour},
    };
    for (const auto& r : rows)
        EXPECT_EQ(tier_for(r.since, now, raw, minute), r.want) << (now - r.since) / kHour << " h";
}
