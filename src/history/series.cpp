#include "history/series.hpp"

#include <algorithm>

namespace vh::history {
namespace {

TimeMs bucket_of(TimeMs t, TimeMs step) {
    // Floor division: times before the epoch fall in the bucket below.
    TimeMs q = t / step;
    if (t % step != 0 && t < 0) --q;
    return q * step;
}

}  // namespace

std::vector<Point> downsample(std::span<const Point> points, TimeMs step) {
    if (step <= 1) return {points.begin(), points.end()};
    std::vector<Point> out;
    double weighted = 0;
    for (const auto& p : points) {
        const TimeMs b = bucket_of(p.t, step);
        if (out.empty() || out.back().t != b) {
            if (!out.empty()) out.back().avg = weighted / static_cast<double>(out.back().n);
            out.push_back({b, 0, p.min, p.max, 0});
            weighted = 0;
        }
        Point& cur = out.back();
        weighted += p.avg * static_cast<double>(p.n);
        cur.n += p.n;
        cur.min = std::min(cur.min, p.min);
        cur.max = std::max(cur.max, p.max);
    }
    if (!out.empty()) out.back().avg = weighted / static_cast<double>(out.back().n);
    return out;
}

Tier tier_for(TimeMs since, TimeMs now, TimeMs raw_kept, TimeMs minute_kept) {
    if (since >= now - raw_kept + kHour) return Tier::raw;
    if (since >= now - minute_kept + kHour) return Tier::minute;
    return Tier::hour;
}

}  // namespace vh::history
