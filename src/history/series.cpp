/*
 * Reduces time-ordered points to buckets of a fixed width and picks the stored resolution a query
 * needs. The builder keeps raw points or running weighted sums, switches from the first to the
 * second when the limit is passed, and turns sums into averages only in finish(), which must come
 * last.
 */
#include "history/series.hpp"

#include <algorithm>

namespace vh::history {

TimeMs bucket_start(TimeMs t, TimeMs step) {
    // Floor division: times before the epoch fall in the bucket below.
    TimeMs q = t / step;
    // Division truncates toward zero: -1 / 60000 is 0, lowered to -1, so the bucket starts at
    // -60000. An exact multiple needs no correction.
    if (t % step != 0 && t < 0) --q;
    return q * step;
}

// The fallback is at least 2, since a width of 0 means raw mode and would divide by zero in
// bucket_start().
SeriesBuilder::SeriesBuilder(TimeMs step, TimeMs fallback, std::size_t limit)
    : step_(step <= 1 ? 0 : step), fallback_(std::max<TimeMs>(fallback, 2)), limit_(limit) {}

void SeriesBuilder::add(const Point& p) {
    if (step_ != 0) {
        add_to_bucket(p.t, p.avg * static_cast<double>(p.n), p.min, p.max, p.n);
        return;
    }
    if (!out_.empty() && p.t < out_.back().t) sorted_ = false;
    out_.push_back(p);
    if (out_.size() <= limit_) return;
    // Too many to give as they are: from now on, buckets.
    std::vector<Point> raw = std::move(out_);
    out_.clear();
    step_ = fallback_;
    // Order is judged anew on bucket starts, as raw points out of order may share a bucket.
    sorted_ = true;
    for (const auto& r : raw)
        add_to_bucket(r.t, r.avg * static_cast<double>(r.n), r.min, r.max, r.n);
}

void SeriesBuilder::add_sum(TimeMs t, double sum, double min, double max, std::int64_t n) {
    if (n <= 0) return;
    if (step_ == 0) {
        add({t, sum / static_cast<double>(n), min, max, n});
        return;
    }
    add_to_bucket(t, sum, min, max, n);
}

void SeriesBuilder::add_to_bucket(TimeMs t, double weighted, double min, double max,
                                  std::int64_t n) {
    const TimeMs b = bucket_start(t, step_);
    // Only the last bucket is compared, so a late point can open a second entry for the same
    // start; finish() merges the two.
    if (out_.empty() || out_.back().t != b) {
        if (!out_.empty() && b < out_.back().t) sorted_ = false;
        out_.push_back({b, weighted, min, max, n});
        return;
    }
    Point& cur = out_.back();
    cur.avg += weighted;
    cur.n += n;
    cur.min = std::min(cur.min, min);
    cur.max = std::max(cur.max, max);
}

std::vector<Point> SeriesBuilder::finish() && {
    const auto by_time = [](const Point& a, const Point& b) { return a.t < b.t; };
    if (!sorted_) std::stable_sort(out_.begin(), out_.end(), by_time);
    if (step_ == 0) return std::move(out_);
    std::vector<Point> merged;
    merged.reserve(out_.size());
    for (const auto& p : out_) {
        if (!merged.empty() && merged.back().t == p.t) {
            Point& cur = merged.back();
            cur.avg += p.avg;
            cur.n += p.n;
            cur.min = std::min(cur.min, p.min);
            cur.max = std::max(cur.max, p.max);
        } else {
            merged.push_back(p);
        }
    }
    // Dividing last keeps the weights right: averages 10 (n 1) and 20 (n 3) give 70 / 4 = 17.5.
    for (auto& p : merged) p.avg /= static_cast<double>(p.n);
    return merged;
}

std::vector<Point> downsample(std::span<const Point> points, TimeMs step) {
    // With the input's size as the limit, a step of 0 never falls back to buckets.
    SeriesBuilder b(step, step, points.size());
    for (const auto& p : points) b.add(p);
    return std::move(b).finish();
}

Tier tier_for(TimeMs since, TimeMs now, TimeMs raw_kept, TimeMs minute_kept) {
    // With raw samples kept 48 hours, a range must start within the last 47 to be answered from
    // them alone.
    if (since >= now - raw_kept + kHour) return Tier::raw;
    if (since >= now - minute_kept + kHour) return Tier::minute;
    return Tier::hour;
}

}  // namespace vh::history
