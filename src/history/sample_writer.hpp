#pragma once
// Writes the sampled variables on the store's writer thread: each sample
// into the raw table (samples) and into its minute's bucket (sum, min, max
// and count in samples_1m_live).
//
// The bucket of the minute being sampled is kept here and written once,
// when a later minute begins, rather than updated in the table at every
// sample: one write a minute per series instead of one a poll. A bucket
// kept here is lost with the process (a kill, a write that failed); the
// raw samples are not, and recovery makes the missing buckets from them.
// Readers use the buckets of minutes before complete_before() only: the
// later ones are read from the raw samples.
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "history/event.hpp"
#include "store/db.hpp"
#include "util/result.hpp"

namespace vh::history {

struct Sample {
    std::string unit;
    std::string var;
    TimeMs t = 0;
    double v = 0;
};

class SampleWriter {
  public:
    // In a write job: the samples of one poll. `epoch` is the database's
    // (a new one means the rows known so far are gone).
    Result<void> write(store::Db& db, std::uint64_t epoch, const std::vector<Sample>& samples);
    // In a retention job that rolls raw samples before `cut` up: the
    // buckets kept for those minutes go with their samples.
    void forget_before(TimeMs cut);
    // Once the transaction of a job that called write() or forget_before()
    // committed (`committed`) or failed: only committed buckets are
    // reported complete, and after a failure the buckets are made again.
    void finished(bool committed);
    // Every minute starting before this has its whole bucket committed.
    TimeMs complete_before() const { return complete_before_.load(std::memory_order_acquire); }

  private:
    struct Bucket {
        TimeMs t = 0;  // the minute's start
        double sum = 0, min = 0, max = 0;
        std::int64_t n = 0;
    };
    Result<std::int64_t> series_id(store::Db& db, const std::string& unit, const std::string& var);
    Result<void> recover(store::Db& db);
    Result<void> merge(store::Statement& upsert, std::int64_t series, const Bucket& b);
    void forget_all();

    static constexpr TimeMs kNone = std::numeric_limits<TimeMs>::min();

    std::mutex mu_;
    std::uint64_t epoch_ = 0;
    bool recover_ = true;  // the buckets kept here may not match the table
    std::map<std::string, std::map<std::string, std::int64_t>> ids_;  // unit -> var -> series
    std::map<std::int64_t, Bucket> open_;  // series -> bucket of its newest minute, not written
    // series -> the newest minute whose bucket is in the table (it takes
    // later samples of that minute, and of any earlier one, directly)
    std::map<std::int64_t, TimeMs> written_;
    std::atomic<TimeMs> complete_before_{kNone};
};

}  // namespace vh::history
