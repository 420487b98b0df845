// The sample writer keeps the bucket of the minute being sampled in memory.
// A transaction that fails takes back what it wrote to the table, so the
// buckets in memory must not be believed afterwards: the next write makes
// them again from the samples that did commit.
#include "history/sample_writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>

#include "history/recorder.hpp"
#include "history/series.hpp"
#include "support/temp_dir.hpp"

using namespace vh;
using namespace vh::history;
using namespace std::chrono_literals;

namespace {

struct Bucket {
    TimeMs t;
    double sum, min, max;
    std::int64_t n;
    bool operator==(const Bucket&) const = default;
};
void PrintTo(const Bucket& b, std::ostream* os) {
    *os << fmt::format("{{t {} sum {} min {} max {} n {}}}", b.t, b.sum, b.min, b.max, b.n);
}

std::vector<Bucket> buckets(store::Database& db, const char* sql) {
    return db
        .read_now<std::vector<Bucket>>([&](store::Db& s) -> Result<std::vector<Bucket>> {
            auto st = s.prepare(sql);
            if (!st) return st.take_error();
            std::vector<Bucket> out;
            for (;;) {
                auto row = st->step();
                if (!row) return row.take_error();
                if (!*row) return out;
                out.push_back({st->int64(0), st->real(1), st->real(2), st->real(3), st->int64(4)});
            }
        })
        .value();
}

// The minute buckets in the table, and what the raw samples make of each
// minute before `open` (the minute whose bucket is still in memory).
std::pair<std::vector<Bucket>, std::vector<Bucket>> table_and_samples(store::Database& db,
                                                                      TimeMs open) {
    const std::string made = fmt::format(
        "SELECT (t / 60000) * 60000, sum(v), min(v), max(v), count(*) FROM samples "
        "WHERE t < {} GROUP BY t / 60000 ORDER BY 1",
        open);
    return {buckets(db, "SELECT t, sum, min, max, n FROM samples_1m_live ORDER BY t"),
            buckets(db, made.c_str())};
}

}  // namespace

TEST(SampleWriter, AFailedTransactionLeavesNoBucketWrong) {
    test::TempDir dir("vh-sample-writer-test");
    store::Options o;
    o.dir = dir.path();
    o.commit_interval = 1ms;
    auto db = store::Database::open(o);
    {
        // The tables, as the history makes them.
        auto rec = std::make_shared<Recorder>(db, Settings{});
        rec->start();
        rec->stop();
    }
    SampleWriter writer;
    const TimeMs m0 = bucket_start(now_ms() - kHour, kMinute);
    const auto at = [&](TimeMs minute, TimeMs second, double v) {
        return Sample{"ups1", "ups.load", m0 + minute * kMinute + second * 1000, v};
    };
    // Writes `samples` in a job of its own; `fail` makes the job fail after
    // the writer did its part, so that the transaction takes it back.
    const auto job = [&](std::vector<Sample> samples, bool fail) {
        db->post(
            [&, samples, fail](store::Db& sql) -> Result<void> {
                if (auto r = writer.write(sql, db->epoch(), samples); !r) return r;
                if (fail) return make_error(make_error_code(store::StoreErrc::other), "on purpose");
                return {};
            },
            [&](const Result<void>& r) { writer.finished(r.ok()); });
        ASSERT_TRUE(db->flush(10s));
    };

    job({at(0, 1, 10), at(0, 21, 12)}, false);
    job({at(0, 41, 11)}, false);
    job({at(1, 1, 20)}, false);  // minute 0 is written, minute 1 kept in memory
    EXPECT_EQ(writer.complete_before(), m0 + kMinute);
    auto [table, made] = table_and_samples(*db, m0 + kMinute);
    EXPECT_EQ(table, made);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0], (Bucket{m0, 33, 10, 12, 3}));

    // Minute 1's bucket is written and minute 2 begun, then all of it is
    // taken back: no minute counts as complete until the buckets are made
    // again.
    job({at(1, 21, 21), at(2, 1, 99)}, true);
    EXPECT_LT(writer.complete_before(), m0);

    job({at(1, 41, 22)}, false);  // minute 1 again, after minute 2's sample was taken back
    job({at(2, 1, 30)}, false);
    job({at(3, 1, 40)}, false);
    EXPECT_EQ(writer.complete_before(), m0 + 3 * kMinute);
    std::tie(table, made) = table_and_samples(*db, m0 + 3 * kMinute);
    EXPECT_EQ(table, made);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[1], (Bucket{m0 + kMinute, 42, 20, 22, 2}));
    EXPECT_EQ(table[2], (Bucket{m0 + 2 * kMinute, 30, 30, 30, 1}));
}
