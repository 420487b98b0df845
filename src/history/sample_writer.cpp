/*
 * Stores each sample as a raw row and folds it into its minute's aggregate, which stays in memory
 * until a later minute begins. A write rebuilds the buckets first if recovery is pending, then
 * flushes the minutes that are over, then takes the samples one by one. The caller must report the
 * transaction's outcome through finished(): a commit publishes how far the table's buckets are
 * complete, a failure drops the remembered state so that the next write recovers. One mutex guards
 * the maps, while the completeness bound is atomic and read without it.
 */
#include "history/sample_writer.hpp"

#include <algorithm>

#include "history/series.hpp"

namespace vh::history {

using store::Db;

namespace {

// Adds to an existing row, so a minute may arrive in parts: sum 10, n 2 merged with one sample of
// 4 becomes sum 14, n 3. Merging the same bucket twice would count it double.
constexpr const char* kMergeBucket =
    "INSERT INTO samples_1m_live(series, t, sum, min, max, n) VALUES(?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(series, t) DO UPDATE SET sum = samples_1m_live.sum + excluded.sum, "
    "min = min(samples_1m_live.min, excluded.min), max = max(samples_1m_live.max, excluded.max), "
    "n = samples_1m_live.n + excluded.n";

// max() without GROUP BY gives a row even for a series that has no buckets, so emptiness shows as
// a NULL column rather than as a missing row.
Result<std::optional<TimeMs>> newest_bucket(Db& db, std::int64_t series) {
    auto st = db.prepare("SELECT max(t) FROM samples_1m_live WHERE series = ?1");
    if (!st) return st.take_error();
    st->bind(1, series);
    auto row = st->step();
    if (!row) return row.take_error();
    if (!*row) return std::optional<TimeMs>();
    return st->optional_int64(0);
}

}  // namespace

// Looks in the cache, then in the table, and inserts the pair only when both lack it.
Result<std::int64_t> SampleWriter::series_id(Db& db, const std::string& unit,
                                             const std::string& var) {
    if (auto u = ids_.find(unit); u != ids_.end())
        if (auto v = u->second.find(var); v != u->second.end()) return v->second;
    auto get = db.prepare("SELECT id FROM series WHERE unit = ?1 AND var = ?2");
    if (!get) return get.take_error();
    get->bind(1, unit).bind(2, var);
    auto row = get->step();
    if (!row) return row.take_error();
    std::int64_t id = 0;
    if (*row) {
        id = get->int64(0);
    } else {
        auto add = db.prepare("INSERT INTO series(unit, var) VALUES(?1, ?2)");
        if (!add) return add.take_error();
        add->bind(1, unit).bind(2, var);
        if (auto r = add->run(); !r) return r.take_error();
        id = db.last_insert_rowid();
    }
    // Kept while the transaction stands: a failure forgets every id.
    ids_[unit][var] = id;
    return id;
}

// The statement is reset before the result is checked, so it can be bound again either way. The
// newest minute moves only after a successful write, and never backwards when a late sample goes
// to an earlier minute.
Result<void> SampleWriter::merge(store::Statement& upsert, std::int64_t series, const Bucket& b) {
    upsert.bind(1, series).bind(2, b.t).bind(3, b.sum).bind(4, b.min).bind(5, b.max).bind(6, b.n);
    auto r = upsert.run();
    upsert.reset();
    if (!r) return r;
    auto& newest = written_.try_emplace(series, kNone).first->second;
    newest = std::max(newest, b.t);
    return {};
}

// The bucket of each series' newest minute in the table, and of every
// minute after it, made again from the raw samples: the buckets that were
// kept in memory only are among them. Earlier minutes are whole (a bucket
// kept in memory is always of a minute after every one in the table).
Result<void> SampleWriter::recover(Db& db) {
    open_.clear();
    written_.clear();
    // Collected in a scope of its own, so the select is finished before the loop below changes
    // tables.
    std::vector<std::int64_t> series;
    {
        auto all = db.prepare("SELECT id FROM series");
        if (!all) return all.take_error();
        for (;;) {
            auto row = all->step();
            if (!row) return row.take_error();
            if (!*row) break;
            series.push_back(all->int64(0));
        }
    }
    auto drop = db.prepare("DELETE FROM samples_1m_live WHERE series = ?1 AND t >= ?2");
    if (!drop) return drop.take_error();
    auto make = db.prepare(
        "INSERT INTO samples_1m_live(series, t, sum, min, max, n) "
        "SELECT series, (t / 60000) * 60000, sum(v), min(v), max(v), count(*) FROM samples "
        "WHERE series = ?1 AND t >= ?2 GROUP BY series, t / 60000");
    if (!make) return make.take_error();
    for (auto id : series) {
        auto from = newest_bucket(db, id);
        if (!from) return from.take_error();
        // The newest bucket may lack samples that were still in memory, so it is deleted and
        // counted afresh. With 120000 as the newest, rows and samples from 120000 on are redone.
        // The insert has no conflict clause and would fail on a row left in place.
        if (*from) {
            drop->bind(1, id).bind(2, **from);
            if (auto r = drop->run(); !r) return r;
            drop->reset();
        }
        // A series without buckets starts from kNone, which takes in all its raw samples.
        make->bind(1, id).bind(2, from->value_or(kNone));
        if (auto r = make->run(); !r) return r;
        make->reset();
        // Asked again because the rebuild may have added later minutes.
        auto newest = newest_bucket(db, id);
        if (!newest) return newest.take_error();
        if (*newest) written_[id] = **newest;
    }
    return {};
}

Result<void> SampleWriter::write(Db& db, std::uint64_t epoch, const std::vector<Sample>& samples) {
    std::lock_guard lk(mu_);
    // Series ids and buckets belong to one database; under a new epoch they would point at the
    // wrong rows or at none.
    if (epoch != epoch_) {
        forget_all();
        epoch_ = epoch;
    }
    // Wrapped in a lambda so that every early error return passes the single forget_all() below.
    auto written = [&]() -> Result<void> {
        if (recover_) {
            if (auto r = recover(db); !r) return r;
            recover_ = false;
        }
        // A second sample at the same millisecond is dropped, so that the
        // minute's bucket counts what the raw table holds.
        auto insert = db.prepare(
            "INSERT INTO samples(series, t, v) VALUES(?1, ?2, ?3) "
            "ON CONFLICT(series, t) DO NOTHING");
        if (!insert) return insert.take_error();
        auto upsert = db.prepare(kMergeBucket);
        if (!upsert) return upsert.take_error();
        // Minutes that are over go to the table, also those of series not
        // sampled any more (a unit gone, a variable no longer reported).
        TimeMs minute = kNone;
        // The newest minute of the batch decides what is over: samples at 179900 and 180100 give
        // 180000, so an open bucket of 120000 is flushed. The sample at 179900 then finds its
        // minute written and merges into the table. An empty batch leaves kNone and flushes
        // nothing.
        for (const auto& s : samples) minute = std::max(minute, bucket_start(s.t, kMinute));
        for (auto it = open_.begin(); it != open_.end();) {
            if (it->second.t >= minute) {
                ++it;
                continue;
            }
            if (auto r = merge(*upsert, it->first, it->second); !r) return r;
            it = open_.erase(it);
        }
        for (const auto& s : samples) {
            auto id = series_id(db, s.unit, s.var);
            if (!id) return id.take_error();
            insert->bind(1, *id).bind(2, s.t).bind(3, s.v);
            if (auto r = insert->run(); !r) return r;
            insert->reset();
            // No row changed means the insert met a duplicate, which must not reach the bucket.
            if (db.changes() == 0) continue;
            const TimeMs m = bucket_start(s.t, kMinute);
            auto open = open_.find(*id);
            if (open != open_.end() && open->second.t == m) {
                Bucket& b = open->second;
                b.sum += s.v;
                b.min = std::min(b.min, s.v);
                b.max = std::max(b.max, s.v);
                ++b.n;
                continue;
            }
            // The later of the series' written and open minutes; only a sample beyond both may
            // start a new open bucket.
            TimeMs newest = kNone;
            if (auto w = written_.find(*id); w != written_.end()) newest = w->second;
            if (open != open_.end()) newest = std::max(newest, open->second.t);
            const Bucket one{m, s.v, s.v, s.v, 1};
            if (m <= newest) {
                // A minute that has its bucket in the table already (the
                // clock set back, or polls of two servers crossing).
                if (auto r = merge(*upsert, *id, one); !r) return r;
            } else if (open != open_.end()) {
                // Reached when one batch spans minutes of the same series: its first sample opened
                // a bucket after the flush above, and a later one now closes it.
                if (auto r = merge(*upsert, *id, open->second); !r) return r;
                open->second = one;
            } else {
                open_.emplace(*id, one);
            }
        }
        return {};
    }();
    if (!written) forget_all();
    return written;
}

// A bucket starting exactly at the cut stays.
void SampleWriter::forget_before(TimeMs cut) {
    std::lock_guard lk(mu_);
    std::erase_if(open_, [cut](const auto& entry) { return entry.second.t < cut; });
}

void SampleWriter::finished(bool committed) {
    std::lock_guard lk(mu_);
    if (!committed) {
        forget_all();
        return;
    }
    // With recovery pending, an empty map does not mean that nothing is missing, so no bound is
    // published.
    if (recover_) return;
    // The earliest open minute is the bound: with 120000 and 180000 open, readers may use buckets
    // before 120000. With none open, every minute counts as complete.
    TimeMs first_open = std::numeric_limits<TimeMs>::max();
    for (const auto& [series, bucket] : open_) first_open = std::min(first_open, bucket.t);
    complete_before_.store(first_open, std::memory_order_release);
}

// Caller holds mu_. Resetting the bound sends readers back to the raw samples until a later
// commit.
void SampleWriter::forget_all() {
    open_.clear();
    written_.clear();
    ids_.clear();
    recover_ = true;
    complete_before_.store(kNone, std::memory_order_release);
}

}  // namespace vh::history
