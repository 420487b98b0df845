#pragma once
// Samples of a unit's variable over time, and their downsampling into
// buckets with the average, minimum and maximum (pure; the store keeps raw
// samples for a while, then one-minute and later one-hour buckets).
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

// Points (sorted by time) gathered into buckets [k*step, (k+1)*step): each
// bucket's average weighs every point by its n, its min and max are those
// of its points. `step` <= 1 returns the points as they are.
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
