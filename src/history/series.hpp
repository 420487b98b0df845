#pragma once
// Samples of a unit's variable over time, and their downsampling into
// buckets with the average, minimum and maximum (pure; the store keeps raw
// samples for a while, then one-minute and later one-hour buckets).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "history/event.hpp"

namespace vh::history {

// A raw sample is a point with avg = min = max = the value and n = 1.
struct Point {
    TimeMs t = 0;  // the sample's time, or the bucket's start
    double avg = 0;
    double min = 0;
    double max = 0;
    std::int64_t n = 1;  // samples behind the point
    bool operator==(const Point&) const = default;
};

inline Point sample(TimeMs t, double v) {
    return {t, v, v, v, 1};
}

// Points gathered into buckets [k*step, (k+1)*step) as they are read: each
// bucket's average weighs every point by its n, its min and max are those
// of its points. With step 0 the points are kept as they are until there are
// more than `limit`; then they, and every later one, go into buckets of
// `fallback` instead. Memory is the answer's size, not the input's. Points
// come sorted by time; one that comes out of order is still counted (the
// answer is sorted and equal buckets merged at the end).
class SeriesBuilder {
  public:
    SeriesBuilder(TimeMs step, TimeMs fallback, std::size_t limit);
    void add(const Point& p);
    // A bucket given by the sum of its samples rather than their average
    // (the minute buckets kept while samples are written): no rounding
    // through an average, so at its own width it answers exactly what its
    // samples would.
    void add_sum(TimeMs t, double sum, double min, double max, std::int64_t n);
    // The step used in the end (0: raw points).
    TimeMs step() const { return step_; }
    std::vector<Point> finish() &&;

  private:
    void add_to_bucket(TimeMs t, double weighted, double min, double max, std::int64_t n);
    TimeMs step_;
    TimeMs fallback_;
    std::size_t limit_;
    bool sorted_ = true;
    std::vector<Point> out_;  // in buckets, avg holds the weighted sum until finish()
};

// The start of the bucket of `step` that holds `t` (floor, also before 1970).
TimeMs bucket_start(TimeMs t, TimeMs step);

// The points of one sorted run into buckets of `step` (<= 1: as they are).
std::vector<Point> downsample(std::span<const Point> points, TimeMs step);

inline constexpr TimeMs kMinute = 60'000;
inline constexpr TimeMs kHour = 3'600'000;
inline constexpr TimeMs kDay = 24 * kHour;

// The coarsest stored resolution that may hold points from `since` on, at
// `now`, given how long raw samples and minute buckets are kept (with an
// hour's slack for the background step that moves them on). A query reads
// that table and every finer one: each point lives in exactly one.
enum class Tier { raw, minute, hour };
Tier tier_for(TimeMs since, TimeMs now, TimeMs raw_kept, TimeMs minute_kept);

}  // namespace vh::history
