/*
 * Records what happens to units, virtual UPSes and servers as events and samples in SQLite, and
 * answers queries on them. Callers' observations are queued by observe() and worked through in
 * order on one history thread, which compares them with the last known state under mu_ and hands
 * the outcome to record(). That posts one job to the store's writer and, once the job has
 * succeeded, delivers the events with their new ids to the subscribers. start() has to load the
 * earlier state before observations are compared with it; stop() queues the last event, flushes
 * and then cancels the readers. maintain() moves ageing samples into coarser tables and deletes
 * the oldest data.
 */
#include "history/recorder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <future>

#include "logging/logging.hpp"
#include "state/health.hpp"
#include "util/numbers.hpp"
#include "util/thread.hpp"

namespace vh::history {
namespace {

using store::Db;

// The history's tables. Events keep their own id order (SQLite assigns
// it at insert, in commit order); samples are keyed by series and time.
const store::Schema kSchema{
    "history",
    {
        "CREATE TABLE events(id INTEGER PRIMARY KEY, t INTEGER NOT NULL, "
        "source_type TEXT NOT NULL, source TEXT NOT NULL, kind TEXT NOT NULL, "
        "status_before TEXT NOT NULL, status_after TEXT NOT NULL, gained TEXT NOT NULL, "
        "lost TEXT NOT NULL, charge REAL, runtime REAL, load REAL, duration_ms INTEGER, "
        "outage_start_id INTEGER, detail TEXT NOT NULL);"
        "CREATE INDEX events_t ON events(t);"
        "CREATE INDEX events_source ON events(source_type, source, id);"
        "CREATE INDEX events_kind ON events(kind, id);"
        "CREATE TABLE series(id INTEGER PRIMARY KEY, unit TEXT NOT NULL, var TEXT NOT NULL, "
        "UNIQUE(unit, var));"
        "CREATE TABLE samples(series INTEGER NOT NULL, t INTEGER NOT NULL, v REAL NOT NULL, "
        "PRIMARY KEY(series, t)) WITHOUT ROWID;"
        "CREATE TABLE samples_1m(series INTEGER NOT NULL, t INTEGER NOT NULL, avg REAL NOT NULL, "
        "min REAL NOT NULL, max REAL NOT NULL, n INTEGER NOT NULL, PRIMARY KEY(series, t)) "
        "WITHOUT ROWID;"
        "CREATE TABLE samples_1h(series INTEGER NOT NULL, t INTEGER NOT NULL, avg REAL NOT NULL, "
        "min REAL NOT NULL, max REAL NOT NULL, n INTEGER NOT NULL, PRIMARY KEY(series, t)) "
        "WITHOUT ROWID;"
        "CREATE TABLE history_sources(type TEXT NOT NULL, name TEXT NOT NULL, "
        "status TEXT NOT NULL, PRIMARY KEY(type, name)) WITHOUT ROWID;"
        "CREATE TABLE history_units(name TEXT PRIMARY KEY, server TEXT NOT NULL) WITHOUT ROWID;",
        // The minute buckets of the raw samples, kept current as samples are
        // written, so that a chart of the last day reads a row a minute
        // rather than every sample. They hold the sum, not the average, so
        // that they answer exactly what their samples would.
        "CREATE TABLE samples_1m_live(series INTEGER NOT NULL, t INTEGER NOT NULL, "
        "sum REAL NOT NULL, min REAL NOT NULL, max REAL NOT NULL, n INTEGER NOT NULL, "
        "PRIMARY KEY(series, t)) WITHOUT ROWID;"
        "INSERT INTO samples_1m_live(series, t, sum, min, max, n) "
        "SELECT series, (t / 60000) * 60000, sum(v), min(v), max(v), count(*) FROM samples "
        "GROUP BY series, t / 60000;",
    }};

// Live readers at most, and events queued per reader before it is cut off.
constexpr std::size_t kMaxSubscribers = 64;
constexpr std::size_t kMaxQueued = 2000;
// Polls' readings waiting for the history's thread at most: beyond, a
// poll's readings are not kept (their samples are missing, and a status
// seen only in them is seen at the next poll instead).
constexpr std::size_t kMaxQueuedReadings = 64;
// Polls' samples waiting for the store's writer at most (about 20 KB each
// for 50 units): while the writer is this far behind, later polls' samples
// are not kept. Events are kept whatever the wait.
constexpr std::size_t kMaxUnfinishedSampleWrites = 300;

// The stored form of a word list, undone by split_words. It relies on words without blanks in
// them, as status_words makes them; an empty list becomes an empty text, which suits the NOT NULL
// columns.
std::string join_words(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

std::vector<std::string> split_words(const std::string& text) {
    return status_words(text);
}

// Gives a kind's place in kAllKinds, which is also its place in counts_. A kind missing from that
// list would be counted as the first one.
std::size_t kind_index(EventKind kind) {
    for (std::size_t i = 0; i < std::size(kAllKinds); ++i)
        if (kAllKinds[i] == kind) return i;
    return 0;
}

// Stores one event and writes the id it got back into `e`, which is how subscribers come to see
// it. An outage_end that does not know its start is linked to the newest outage_start kept for
// that unit; this covers outages begun in this run, whose OpenOutage holds the id 0.
Result<void> insert_event(Db& db, Event& e) {
    if (e.kind == EventKind::outage_end && !e.outage_start_id) {
        auto find = db.prepare(
            "SELECT max(id) FROM events WHERE source_type = 'unit' AND source = ?1 "
            "AND kind = 'outage_start'");
        if (!find) return find.take_error();
        find->bind(1, e.source);
        auto row = find->step();
        if (!row) return row.take_error();
        // max() gives a row even when no start is kept, with NULL in it, so the lookup finding
        // nothing is not an error.
        if (*row) e.outage_start_id = find->optional_int64(0);
    }
    auto st = db.prepare(
        "INSERT INTO events(t, source_type, source, kind, status_before, status_after, gained, "
        "lost, charge, runtime, load, duration_ms, outage_start_id, detail) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    if (!st) return st.take_error();
    st->bind(1, e.time)
        .bind(2, to_string(e.source_type))
        .bind(3, e.source)
        .bind(4, to_string(e.kind))
        .bind(5, e.before)
        .bind(6, e.after)
        .bind(7, join_words(e.gained))
        .bind(8, join_words(e.lost))
        .bind(9, e.readings.charge)
        .bind(10, e.readings.runtime)
        .bind(11, e.readings.load)
        .bind(12, e.duration_ms)
        .bind(13, e.outage_start_id)
        .bind(14, e.detail);
    if (auto r = st->run(); !r) return r;
    // The id column is the table's INTEGER PRIMARY KEY and so the same as the rowid. It has to be
    // read before another insert on this connection.
    e.id = db.last_insert_rowid();
    return {};
}

// event_from reads these columns by position, so a column added or moved here needs the same
// change in its indexes.
constexpr const char* kEventColumns =
    "id, t, source_type, source, kind, status_before, status_after, gained, lost, charge, "
    "runtime, load, duration_ms, outage_start_id, detail";

// The reverse of insert_event. A source type or kind whose name is not known here falls back to a
// default value, so that one such row does not make a whole page fail.
Event event_from(const store::Statement& st) {
    Event e;
    e.id = st.int64(0);
    e.time = st.int64(1);
    e.source_type = source_type_from_string(st.text(2)).value_or(SourceType::unit);
    e.source = st.text(3);
    e.kind = kind_from_string(st.text(4)).value_or(EventKind::status_change);
    e.before = st.text(5);
    e.after = st.text(6);
    e.gained = split_words(st.text(7));
    e.lost = split_words(st.text(8));
    e.readings = {st.optional_real(9), st.optional_real(10), st.optional_real(11)};
    e.duration_ms = st.optional_int64(12);
    e.outage_start_id = st.optional_int64(13);
    e.detail = st.text(14);
    return e;
}

Result<std::vector<Event>> collect_events(store::Statement& st) {
    std::vector<Event> out;
    for (;;) {
        auto row = st.step();
        if (!row) return row.take_error();
        if (!*row) break;
        out.push_back(event_from(st));
    }
    return out;
}

// What one retention pass did, for its log line.
struct PassCounts {
    std::int64_t rolled_up = 0;  // rows moved into coarser buckets
    std::int64_t deleted = 0;    // events and sample rows deleted
};

// Moves the rows of `from` older than `cut` into buckets of `to` (one
// series at a time, along the primary key). A bucket that is there already
// (a sample timed before an earlier cut, the clock set back) takes the new
// rows in rather than being replaced by them. Raw samples leave their
// live minute buckets with them: the minute table has them now.
Result<void> roll_up(Db& db, std::int64_t series, const char* from, bool from_raw, const char* to,
                     TimeMs bucket, TimeMs cut, PassCounts& counts) {
    // The averages are weighted by their counts: a bucket of average 10 over 3 samples that takes
    // in one of average 20 over 1 becomes (10 * 3 + 20 * 1) / 4 = 12.5 with n = 4. The right-hand
    // sides see the row as it was before the update, so setting n in the same statement does not
    // disturb the average.
    const std::string merge = fmt::format(
        " ON CONFLICT(series, t) DO UPDATE SET "
        "avg = ({0}.avg * {0}.n + excluded.avg * excluded.n) / ({0}.n + excluded.n), "
        "min = min({0}.min, excluded.min), max = max({0}.max, excluded.max), "
        "n = {0}.n + excluded.n",
        to);
    // Integer division takes a time down to its bucket's start: with a bucket of 60000, t = 125000
    // becomes 2 * 60000 = 120000. Raw samples are averaged directly; rows that are buckets already
    // are weighted by n, since a minute of 6 samples must count for more than a minute of 1.
    const std::string select =
        from_raw ? fmt::format(
                       "INSERT INTO {0}(series, t, avg, min, max, n) "
                       "SELECT series, (t / {2}) * {2}, avg(v), min(v), max(v), count(*) "
                       "FROM {1} WHERE series = ?1 AND t < ?2 GROUP BY series, t / {2}",
                       to, from, bucket)
                 : fmt::format(
                       "INSERT INTO {0}(series, t, avg, min, max, n) "
                       "SELECT series, (t / {2}) * {2}, sum(avg * n) / sum(n), min(min), "
                       "max(max), sum(n) FROM {1} WHERE series = ?1 AND t < ?2 "
                       "GROUP BY series, t / {2}",
                       to, from, bucket);
    auto ins = db.prepare(select + merge);
    if (!ins) return ins.take_error();
    ins->bind(1, series).bind(2, cut);
    if (auto r = ins->run(); !r) return r;
    if (from_raw) {
        // Live buckets go by their start time, so `cut` has to be a whole minute. With a cut
        // inside a minute, that minute's bucket would go while its later samples stayed.
        auto live = db.prepare("DELETE FROM samples_1m_live WHERE series = ?1 AND t < ?2");
        if (!live) return live.take_error();
        live->bind(1, series).bind(2, cut);
        if (auto r = live->run(); !r) return r;
    }
    // Deleting comes after the insert and uses the same condition, so the rows that go are those
    // just added to the coarser table.
    auto del = db.prepare(fmt::format("DELETE FROM {} WHERE series = ?1 AND t < ?2", from));
    if (!del) return del.take_error();
    del->bind(1, series).bind(2, cut);
    if (auto r = del->run(); !r) return r;
    // changes() tells of the latest statement only, so this has to follow the delete directly. It
    // counts the source rows taken away, not the buckets made of them.
    counts.rolled_up += db.changes();
    return {};
}

// Collects the ids first, so that the rest of the pass can work series by series. They stay valid
// during it, as the pass removes no rows from the series table.
Result<std::vector<std::int64_t>> all_series(Db& db) {
    auto st = db.prepare("SELECT id FROM series");
    if (!st) return st.take_error();
    std::vector<std::int64_t> ids;
    for (;;) {
        auto row = st->step();
        if (!row) return row.take_error();
        if (!*row) break;
        ids.push_back(st->int64(0));
    }
    return ids;
}

// Deletes what is older than `cut`, taken down to a whole minute so that a
// live minute bucket goes with all of its raw samples.
Result<void> delete_before(Db& db, const std::vector<std::int64_t>& series, TimeMs cut,
                           PassCounts& counts) {
    // For example, a cut of 150000 becomes 120000: samples from 120000 on stay, and so does the
    // live bucket that starts there.
    cut = bucket_start(cut, kMinute);
    auto ev = db.prepare("DELETE FROM events WHERE t < ?1");
    if (!ev) return ev.take_error();
    ev->bind(1, cut);
    if (auto r = ev->run(); !r) return r;
    counts.deleted += db.changes();
    // The sample tables have the primary key (series, t). Going through them one series at a time
    // lets each delete use that key, where a condition on t alone would have to scan the table.
    for (const char* table : {"samples", "samples_1m_live", "samples_1m", "samples_1h"}) {
        auto del = db.prepare(fmt::format("DELETE FROM {} WHERE series = ?1 AND t < ?2", table));
        if (!del) return del.take_error();
        for (auto id : series) {
            del->bind(1, id).bind(2, cut);
            if (auto r = del->run(); !r) return r;
            counts.deleted += db.changes();
            // A statement that has run has to be reset before it is bound again for the next
            // series.
            del->reset();
        }
    }
    return {};
}

// Free pages are not counted: deleting rows moves pages to the freelist without making the file
// smaller at once, and the size loop in maintain() has to see what its deletes achieved. With 1000
// pages of 4096 bytes, 200 of them free, 800 * 4096 = 3276800 bytes are in use.
Result<std::int64_t> used_bytes(Db& db) {
    auto pages = db.query_int("PRAGMA page_count");
    if (!pages) return pages.take_error();
    auto free = db.query_int("PRAGMA freelist_count");
    if (!free) return free.take_error();
    auto size = db.query_int("PRAGMA page_size");
    if (!size) return size.take_error();
    return (*pages - *free) * *size;
}

// The oldest time anything is kept at, or nothing when the tables are empty.
Result<std::optional<TimeMs>> oldest(Db& db) {
    // An empty table gives NULL for its part, which the outer min() passes over. The result is
    // NULL only when all three parts are.
    auto st = db.prepare(
        "SELECT min(m) FROM (SELECT min(t) AS m FROM events UNION ALL "
        "SELECT min(t) FROM samples_1h UNION ALL SELECT min(t) FROM samples_1m)");
    if (!st) return st.take_error();
    auto row = st->step();
    if (!row) return row.take_error();
    if (!*row) return std::optional<TimeMs>();
    return st->optional_int64(0);
}

}  // namespace

// ---------------------------------------------------------------- Subscription

Task<std::vector<Event>> Subscription::next(std::chrono::milliseconds wait) {
    {
        // What is waiting is handed over at once. A cancelled or overflowed subscription also
        // returns at once, mostly with nothing, so the caller has to ask overflowed() to tell that
        // from a quiet period. The block ends the lock before the co_await below: a mutex held
        // while suspended would block deliver().
        std::lock_guard lk(mu_);
        if (!queue_.empty() || cancelled_ || overflow_) {
            std::vector<Event> out(queue_.begin(), queue_.end());
            queue_.clear();
            co_return out;
        }
    }
    timer_.expires_after(wait);
    // deliver() and cancel() wake this wait by cancelling the timer. as_tuple returns that as an
    // error code instead of throwing, and the code is not looked at: after a wake-up and after a
    // timeout alike the queue is emptied, and an empty result means that nothing came in time.
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lk(mu_);
    std::vector<Event> out(queue_.begin(), queue_.end());
    queue_.clear();
    co_return out;
}

// Also true after cancel(): in both cases deliver() adds nothing more, so the reader has to stop
// or subscribe anew.
bool Subscription::overflowed() const {
    std::lock_guard lk(mu_);
    return overflow_ || cancelled_;
}

// Callable from another thread than the reader's. The flag is set before the wake-up, so a next()
// that begins in between sees it and does not wait. The timer is touched only on its own executor,
// as asio timers may not be used from several threads at once.
void Subscription::cancel() {
    {
        std::lock_guard lk(mu_);
        cancelled_ = true;
    }
    // The owner may let go of the subscription before the loop runs this.
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

void Subscription::deliver(const std::vector<Event>& events, std::shared_ptr<Subscription> self) {
    {
        std::lock_guard lk(mu_);
        if (overflow_ || cancelled_) return;
        // A batch is taken whole or not at all: with 1990 events queued, 10 more fit, and 11 more
        // cut the reader off. The queue is then emptied too, so that the reader does not go on
        // with a gap it has not noticed.
        if (queue_.size() + events.size() > kMaxQueued) {
            overflow_ = true;
            queue_.clear();
        } else {
            queue_.insert(queue_.end(), events.begin(), events.end());
        }
    }
    // Posted after an overflow as well, so that a waiting reader learns of it now and not when its
    // wait runs out. The captured pointer keeps the subscription alive until the handler has run.
    asio::post(timer_.get_executor(), [self = std::move(self)] { self->timer_.cancel(); });
}

// -------------------------------------------------------------------- Recorder

Recorder::Recorder(std::shared_ptr<store::Database> db, const Settings& settings, Clock clock)
    : db_(std::move(db)),
      config_(settings.history),
      clock_(std::move(clock)),
      servers_(settings.nut_servers),
      virtual_ups_(settings.emulator ? settings.emulator->virtual_ups
                                     : std::vector<VirtualUpsConfig>{}),
      counts_(std::size(kAllKinds), 0) {
    // With the history off no thread is made; observer_ stays empty, which wait_derived() and
    // stop() check before they use it.
    if (!config_.enabled) return;
    // A single thread, so observations are worked through one after the other. The comparison with
    // the last known state depends on that order.
    observer_.emplace(1);
    take_timer_.emplace(observer_->get_executor());
    asio::post(*observer_, [] { name_this_thread("vh-history", true); });
}

Recorder::~Recorder() {
    // Waits for the work still queued. Its handlers hold a plain `this`, so they have to be done
    // before the members are destroyed.
    if (observer_) observer_->join();
}

// Queues work for the history's thread. Normally the first piece starts a delay of
// kObservationDelay, and what arrives meanwhile is taken along with it; with `now` the queue is
// taken without the delay. Either way the whole queue is taken in order, so urgent work does not
// overtake what was queued before it.
void Recorder::observe(std::function<void()> work, bool now) {
    bool schedule = false;
    {
        std::lock_guard lk(observed_mu_);
        observed_.push_back(std::move(work));
        // exchange() returns the old flag, so only the first piece since the last take sets the
        // timer.
        schedule = !std::exchange(take_scheduled_, true);
    }
    if (now) {
        asio::post(*observer_, [this] { take_observed(); });
    } else if (schedule) {
        asio::post(*observer_, [this] {
            take_timer_->expires_after(kObservationDelay);
            // The error code is ignored on purpose: when a new expires_after cuts a pending wait
            // short, its handler just takes the queue early. A take that finds the queue empty
            // does nothing.
            take_timer_->async_wait([this](const boost::system::error_code&) { take_observed(); });
        });
    }
}

// The queue is swapped out and run without the lock, so callers of observe() do not wait for the
// derivation. The flag is cleared under the same lock as the swap: work added after it is not in
// this batch and has to set a timer of its own.
void Recorder::take_observed() {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lk(observed_mu_);
        work.swap(observed_);
        take_scheduled_ = false;
    }
    for (auto& w : work) w();
}

// Puts a marker at the end of the queue and waits until the thread reaches it, by which time
// everything queued earlier has run. The promise is shared, because the marker may still run after
// this call has given up. Called on the history's thread itself, it would only wait for the limit
// to pass.
bool Recorder::wait_derived(std::chrono::milliseconds limit) {
    if (!observer_) return true;
    auto derived = std::make_shared<std::promise<void>>();
    auto done = derived->get_future();
    observe([derived] { derived->set_value(); }, true);
    return done.wait_for(limit) == std::future_status::ready;
}

// One limit covers both steps: of 3 s, if deriving takes 1 s, the store gets the remaining 2 s.
// The max() keeps the remainder from going below zero. Deriving comes first since it is what posts
// the writes.
bool Recorder::flush(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (!wait_derived(limit)) return false;
    return db_->flush(std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
        deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{})));
}

// The key is made of host and port, not of the index, because it is stored and compared after a
// restart, when the servers may be configured in another order.
std::string Recorder::server_key(std::size_t index) const {
    if (index >= servers_.size()) return "?";
    return servers_[index].host + ":" + std::to_string(servers_[index].port);
}

void Recorder::start() {
    auto& log = log::history();
    if (auto r = db_->add_schema(kSchema); !r)
        log.error("History tables not ready: {}{}", r.error().message,
                  r.error().cause ? ": " + *r.error().cause : std::string());
    struct Loaded {
        std::map<std::string, std::string> status, vstatus, verdict, present, comm_lost;
        std::map<std::string, OpenOutage> outages;
    };
    // Everything is read into one local value and installed only when the whole read succeeded, so
    // a failure halfway does not leave some maps filled and others empty. The recorder then starts
    // without earlier state.
    auto loaded = db_->read_now<Loaded>([](Db& db) -> Result<Loaded> {
        Loaded l;
        auto src = db.prepare("SELECT type, name, status FROM history_sources");
        if (!src) return src.take_error();
        for (;;) {
            auto row = src->step();
            if (!row) return row.take_error();
            if (!*row) break;
            const auto type = src->text(0);
            // The table holds four sorts of rows, told apart by type. The last branch takes every
            // type not named before it, so a new type needs a branch of its own or it ends up
            // among the verdicts.
            auto& target = type == "unit"          ? l.status
                           : type == "virtual_ups" ? l.vstatus
                           : type == "comm_lost"   ? l.comm_lost
                                                   : l.verdict;
            target[src->text(1)] = src->text(2);
        }
        auto units = db.prepare("SELECT name, server FROM history_units");
        if (!units) return units.take_error();
        for (;;) {
            auto row = units->step();
            if (!row) return row.take_error();
            if (!*row) break;
            l.present[units->text(0)] = units->text(1);
        }
        // Outages that began and have not ended: the unit is still out
        // unless its next reading says otherwise.
        auto open = db.prepare(
            "SELECT s.source, s.t, s.id FROM events s WHERE s.kind = 'outage_start' AND "
            "s.id = (SELECT max(id) FROM events x WHERE x.source_type = 'unit' AND "
            "x.source = s.source AND x.kind IN ('outage_start', 'outage_end'))");
        if (!open) return open.take_error();
        for (;;) {
            auto row = open->step();
            if (!row) return row.take_error();
            if (!*row) break;
            // Here the start's id is known, so the event that closes the outage carries it without
            // the lookup in insert_event.
            l.outages[open->text(0)] = OpenOutage{open->int64(1), open->int64(2)};
        }
        return l;
    });
    {
        std::lock_guard lk(mu_);
        if (loaded) {
            status_ = std::move(loaded->status);
            vstatus_ = std::move(loaded->vstatus);
            verdict_ = std::move(loaded->verdict);
            present_ = std::move(loaded->present);
            outages_ = std::move(loaded->outages);
            // Sources that were out of reach when the last run ended: the
            // same outage goes on until they answer again.
            for (const auto& [key, since] : loaded->comm_lost) {
                // The start was stored as decimal text in the status column. A double holds
                // present-day millisecond times exactly, as they are far below 2^53. Text that
                // does not parse gives 0, which later means that the start is unknown and no
                // duration is given.
                const auto t = static_cast<TimeMs>(parse_decimal(since, false).value_or(0));
                // The name column carries a prefix that tells servers from units: "server
                // ups1:3493" gives the key "ups1:3493". The lengths 7 and 5 are those of the
                // prefixes with their blank.
                if (key.starts_with("server ")) {
                    server_lost_[key.substr(7)] = t;
                    lost_before_start_.insert(key.substr(7));
                }
                if (key.starts_with("unit ")) comm_lost_[key.substr(5)] = t;
            }
        } else {
            log.warn("History of earlier runs not read: {}", loaded.error().message);
        }
    }
    // The minute buckets a crash left in memory only are made again from
    // the raw samples before any query relies on them.
    if (config_.enabled)
        db_->post([writer = samples_, database = db_.get()](
                      Db& db) { return writer->write(db, database->epoch(), {}); },
                  [writer = samples_](const Result<void>& r) { writer->finished(r.ok()); });
    Event e;
    e.time = clock_();
    e.source_type = SourceType::gateway;
    e.source = "volthaven";
    e.kind = EventKind::gateway_start;
    // record() changes counts_ and dropped_samples_, so its callers hold mu_.
    std::lock_guard lk(mu_);
    record({std::move(e)}, {});
}

// The event's time is taken here, while its write is queued behind the observations made so far,
// so gateway_stop gets a higher id than their events.
void Recorder::stop() {
    Event e;
    e.time = clock_();
    e.source_type = SourceType::gateway;
    e.source = "volthaven";
    e.kind = EventKind::gateway_stop;
    // After every observation made before the stop.
    auto write = [this, e = std::move(e)]() mutable {
        std::lock_guard lk(mu_);
        record({std::move(e)}, {});
    };
    if (observer_)
        observe(std::move(write));
    else
        write();
    // The flush takes the observation queue at once, so the write queued above does not wait out
    // kObservationDelay. The limit keeps a slow store from holding up the shutdown for long.
    flush(std::chrono::seconds(3));
    std::lock_guard lk(subs_mu_);
    // The readers are cancelled last, so that gateway_stop can still reach them.
    for (auto& s : subs_) s->cancel();
    subs_.clear();
}

// Posts events, samples and an optional extra write as one job that stops at its first error. The
// extra write keeps the stored state in step with the events, such as the last status beside the
// status change. The caller holds mu_, and the call itself does not wait for the store.
// Subscribers hear of the events only from the completion handler, after the ids have been
// assigned.
void Recorder::record(std::vector<Event> events, std::vector<Sample> samples,
                      std::function<Result<void>(store::Db&)> extra) {
    if (!config_.enabled) return;
    if (!samples.empty()) {
        if (unfinished_sample_writes_->load() >= kMaxUnfinishedSampleWrites) {
            // Logged for the 1st, 1001st, 2001st dropped poll and so on, so a store that stays
            // behind does not flood the log. The counter has gone up by the time it is printed, so
            // the first message says 1.
            if (dropped_samples_++ % 1000 == 0)
                log::history().warn(
                    "History is behind: samples of {} polls not kept ({} polls' samples wait "
                    "for the store)",
                    dropped_samples_, kMaxUnfinishedSampleWrites);
            // Only the samples go; the events and the extra write of the same call are still
            // posted.
            samples.clear();
        } else {
            // Goes back down in the completion handler, and only for a job that carried samples,
            // so the two stay paired.
            ++*unfinished_sample_writes_;
        }
    }
    if (events.empty() && samples.empty() && !extra) return;
    for (const auto& e : events) ++counts_[kind_index(e.kind)];
    // Shared between the job, which fills in the ids, and the completion handler, which delivers
    // the same events.
    auto stored = std::make_shared<std::vector<Event>>(std::move(events));
    // A write still pending does not keep the recorder alive; if the recorder is gone by the time
    // it completes, nothing is delivered.
    std::weak_ptr<Recorder> weak = weak_from_this();
    // Has to be read before the samples are moved into the job.
    const bool sampled = !samples.empty();
    db_->post(
        [stored, samples = std::move(samples), extra = std::move(extra), writer = samples_,
         database = db_.get()](Db& db) -> Result<void> {
            for (auto& e : *stored)
                if (auto r = insert_event(db, e); !r) return r;
            // The writer runs this: the database outlives it.
            if (!samples.empty())
                if (auto r = writer->write(db, database->epoch(), samples); !r) return r;
            if (extra) return extra(db);
            return {};
        },
        [weak, stored, writer = samples_, sampled,
         unfinished = unfinished_sample_writes_](const Result<void>& r) {
            // These objects are captured by shared pointer, not reached through the recorder, so
            // the count and the sample writer are updated even when the recorder no longer exists.
            if (sampled) {
                writer->finished(r.ok());
                --*unfinished;
            }
            // After a failed write the events are not in the store, so readers are not told of
            // them.
            if (!r || stored->empty()) return;
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lk(self->subs_mu_);
            for (auto& s : self->subs_) s->deliver(*stored, s);
        });
}

namespace {

// One row of history_sources to write or remove. For the types "unit" and "virtual_ups" `status`
// is the last status text, for "verdict" the last verdict. For "comm_lost" the name is "unit " or
// "server " followed by the key, and `status` is the time of the loss in milliseconds.
struct SourceUpdate {
    std::string type;
    std::string name;
    std::string status;
    bool remove = false;  // the row goes
};

std::function<Result<void>(Db&)> write_sources(std::vector<SourceUpdate> updates) {
    // An empty function tells record() that there is no extra write, so a poll that changed
    // nothing and has no samples posts no job.
    if (updates.empty()) return {};
    return [updates = std::move(updates)](Db& db) -> Result<void> {
        auto st = db.prepare(
            "INSERT INTO history_sources(type, name, status) VALUES(?1, ?2, ?3) "
            "ON CONFLICT(type, name) DO UPDATE SET status = excluded.status");
        if (!st) return st.take_error();
        auto del = db.prepare("DELETE FROM history_sources WHERE type = ?1 AND name = ?2");
        if (!del) return del.take_error();
        for (const auto& u : updates) {
            // Both statements take type and name as their first two parameters; only the insert
            // has a third, hence the separate bind below.
            auto& statement = u.remove ? *del : *st;
            statement.bind(1, u.type).bind(2, u.name);
            if (!u.remove) statement.bind(3, u.status);
            if (auto r = statement.run(); !r) return r;
            statement.reset();
        }
        return {};
    };
}

// The readings stored with a virtual UPS's events. A charge above 100 is left out as not being a
// percentage, and the load stays absent as none is taken from the report.
Readings aggregate_readings(const HealthReport& report) {
    Readings r;
    if (report.aggregate_metrics.battery_charge <= 100.0)
        r.charge = report.aggregate_metrics.battery_charge;
    r.runtime = report.aggregate_metrics.battery_runtime;
    return r;
}

}  // namespace

// Takes one poll's readings, where a null pointer stands for a unit without any. The time is read
// once, so the events and samples of a poll share it even though they are derived later.
void Recorder::readings_stored(std::vector<std::pair<std::string, VariablesPtr>> units) {
    if (!config_.enabled) return;
    const TimeMs t = clock_();
    // Here, in the poll, what needs the readings themselves: the latest
    // readings are replaced (those they replace go now, as the state lets go
    // of them: memory back to the system after a poll that freed much), the
    // virtual UPSes are judged on them, and each unit's variables that the
    // history reads are copied out. The rest waits for the history's thread,
    // which then holds none of the readings.
    std::vector<Judged> judged(virtual_ups_.size());
    {
        std::lock_guard lk(mu_);
        for (const auto& [name, vars] : units)
            if (vars) {
                // A unit without a reading in this poll keeps its previous one. One that has been
                // read is no longer excused as unreadable or out of reach.
                latest_[name] = vars;
                unreadable_.erase(name);
                out_of_reach_.erase(name);
            }
        for (std::size_t i = 0; i < virtual_ups_.size(); ++i) {
            auto names = tags_.find(virtual_ups_[i].tag);
            if (names == tags_.end() || names->second.empty()) continue;
            // Judged on a whole tag only: a member not yet read (at start,
            // or just joined) would make a verdict nothing happened to.
            const bool settled = std::all_of(
                names->second.begin(), names->second.end(), [&](const std::string& name) {
                    // For a tag of three units, two of them read and the third marked by
                    // reading_failed(), the verdict is made; with no word yet on the third it
                    // waits for a later poll.
                    return latest_.contains(name) || unreadable_.contains(name) ||
                           out_of_reach_.contains(name);
                });
            if (!settled) continue;
            std::vector<VariablesPtr> members;
            for (const auto& name : names->second) {
                auto it = latest_.find(name);
                // A null keeps members and names in step: entry n of one belongs to entry n of the
                // other.
                members.push_back(it == latest_.end() ? nullptr : it->second);
            }
            const auto report =
                evaluate_health(names->second, members, true, virtual_ups_[i].strict);
            // A virtual UPS skipped above keeps an empty verdict, by which derive_readings() knows
            // to leave it alone.
            judged[i] = {std::string(to_string(report.status)), report.aggregate_metrics.ups_status,
                         aggregate_readings(report)};
        }
    }
    // fetch_add returns the count before this poll: with 63 waiting this one goes in as the 64th,
    // with 64 waiting the count is put back and the poll dropped. latest_ has been updated by
    // then, so overview() still shows the new readings.
    if (queued_readings_.fetch_add(1) >= kMaxQueuedReadings) {
        queued_readings_.fetch_sub(1);
        if (dropped_readings_.fetch_add(1) % 1000 == 0)
            log::history().warn(
                "History is behind: readings of {} polls not kept ({} polls wait to be)",
                dropped_readings_.load(), kMaxQueuedReadings);
        return;
    }
    for (auto& [name, vars] : units) {
        if (!vars) continue;
        UpsVariables kept;
        for (const char* key : {"ups.status", "battery.charge", "battery.runtime", "ups.load"})
            if (auto v = vars->find(key); v != vars->end()) kept.insert(*v);
        // A configured variable that is also one of the four above is kept once, since the map
        // ignores a key it already has.
        for (const auto& key : config_.variables)
            if (auto v = vars->find(key); v != vars->end()) kept.insert(*v);
        // Replaces the poll's pointer with one to the small copy, so the queued work does not hold
        // on to the full readings.
        vars = std::make_shared<const UpsVariables>(std::move(kept));
    }
    observe([this, units = std::move(units), judged = std::move(judged), t] {
        derive_readings(units, judged, t);
        // Counted down only after the derivation, so the limit covers the poll being worked on as
        // well.
        queued_readings_.fetch_sub(1);
    });
}

// Compares one poll with the last known state, on the history's thread. It collects events,
// samples and changed state rows for all units and virtual UPSes and hands them to record() in one
// call. Within a unit, the return of communication comes before the status events, so they are
// stored in the order in which a reader would expect them.
void Recorder::derive_readings(const std::vector<std::pair<std::string, VariablesPtr>>& units,
                               const std::vector<Judged>& judged, TimeMs t) {
    std::vector<Event> events;
    std::vector<Sample> samples;
    std::vector<SourceUpdate> sources;
    samples.reserve(units.size() * config_.variables.size());
    std::lock_guard lk(mu_);
    for (const auto& [name, vars] : units) {
        if (!vars) continue;
        const Readings readings = readings_of(*vars);
        if (auto lost = comm_lost_.find(name); lost != comm_lost_.end()) {
            Event e;
            e.time = t;
            e.source = name;
            e.kind = EventKind::comm_restored;
            e.readings = readings;
            // A loss time of 0 means that the start is not known, so no duration is given. A clock
            // set back gives 0, not a negative length.
            if (lost->second != 0) e.duration_ms = std::max<TimeMs>(t - lost->second, 0);
            events.push_back(std::move(e));
            comm_lost_.erase(lost);
            sources.push_back({"comm_lost", "unit " + name, {}, true});
        }
        if (auto it = vars->find("ups.status"); it != vars->end()) {
            std::optional<std::string> before;
            if (auto s = status_.find(name); s != status_.end()) before = s->second;
            std::optional<OpenOutage> open;
            if (auto o = outages_.find(name); o != outages_.end()) open = o->second;
            auto outcome =
                derive_status(SourceType::unit, name, before, it->second, readings, t, open, true);
            for (auto& e : outcome.events) events.push_back(std::move(e));
            // The outcome holds the outage as it is after this reading, so it replaces the map's
            // entry in both directions.
            if (outcome.outage)
                outages_[name] = *outcome.outage;
            else
                outages_.erase(name);
            // A status without words does not replace the last known one, so the next real status
            // is compared with what was last seen. A mere change of order, "OL CHRG" to "CHRG OL",
            // makes no event but is stored, since here the texts themselves are compared.
            if (before != it->second && !status_words(it->second).empty()) {
                status_[name] = it->second;
                sources.push_back({"unit", name, it->second});
            }
        }
        for (const auto& var : config_.variables) {
            auto v = vars->find(var);
            if (v == vars->end()) continue;
            // Text that is not a finite number gives no sample; the chart has a gap there, not a
            // made-up value.
            auto d = parse_decimal(v->second, false);
            if (d && std::isfinite(*d)) samples.push_back({name, var, t, *d});
        }
    }
    // Every virtual UPS as judged again on the latest readings of its members.
    for (std::size_t i = 0; i < virtual_ups_.size(); ++i) {
        const auto& vu = virtual_ups_[i];
        if (judged[i].verdict.empty()) continue;
        const std::string& verdict = judged[i].verdict;
        const Readings& readings = judged[i].readings;
        std::optional<std::string> before;
        if (auto v = verdict_.find(vu.name); v != verdict_.end()) before = v->second;
        if (auto e = derive_verdict(vu.name, before, verdict, readings, t)) {
            // The virtual UPS's combined status goes along as the detail, as before and after hold
            // the verdicts.
            e->detail = judged[i].status;
            events.push_back(std::move(*e));
        }
        // A first verdict makes no event, but it is stored here so that the next one has something
        // to be compared with.
        if (before != verdict) {
            verdict_[vu.name] = verdict;
            sources.push_back({"verdict", vu.name, verdict});
        }
        const std::string& status = judged[i].status;
        std::optional<std::string> was;
        if (auto s = vstatus_.find(vu.name); s != vstatus_.end()) was = s->second;
        // Outages are tracked for units only, hence no open outage and with_outages false: a
        // virtual UPS that gains OB gets a status_change and no outage_start.
        auto outcome = derive_status(SourceType::virtual_ups, vu.name, was, status, readings, t,
                                     std::nullopt, false);
        for (auto& e : outcome.events) events.push_back(std::move(e));
        if (was != status && !status_words(status).empty()) {
            vstatus_[vu.name] = status;
            sources.push_back({"virtual_ups", vu.name, status});
        }
    }
    // Going in one job, the state rows are written after the events and samples, and only if those
    // succeeded.
    record(std::move(events), std::move(samples), write_sources(std::move(sources)));
}

// Marks the unit as unreadable straight away, so that the next readings_stored() can judge its
// tags without waiting for it. The event itself is left to the history's thread, where it keeps
// its place among the readings.
void Recorder::reading_failed(const std::string& unit, const std::string& reason) {
    {
        std::lock_guard lk(mu_);
        unreadable_.insert(unit);
    }
    if (!config_.enabled) return;
    Event e;
    e.time = clock_();
    e.source = unit;
    e.kind = EventKind::comm_lost;
    e.detail = reason;
    observe([this, e = std::move(e)]() mutable {
        std::lock_guard lk(mu_);
        // Once per outage of the unit (also across a restart).
        if (!comm_lost_.emplace(e.source, e.time).second) return;
        // Built before the event is moved into record(), as it reads the event's source and time.
        auto sources = write_sources({{"comm_lost", "unit " + e.source, std::to_string(e.time)}});
        record({std::move(e)}, {}, std::move(sources));
    });
}

// Called with the server's place in the configuration. The marks on its units change at once, the
// event is derived later on the history's thread.
void Recorder::server_reachability(std::size_t index, bool reachable, const std::string& reason,
                                   const Outage& outage) {
    const std::string key = server_key(index);
    {
        // Its units cannot be read: a tag with them is judged without them,
        // until the server answers again.
        std::lock_guard lk(mu_);
        // Only units without a reading need the mark, as a unit in latest_ counts as settled
        // already. The mark holds the server's key, so that its return lifts the marks of its own
        // units and leaves those of other servers.
        if (reachable)
            std::erase_if(out_of_reach_, [&](const auto& unit) { return unit.second == key; });
        else
            for (const auto& [unit, server] : present_)
                if (server == key && !latest_.contains(unit)) out_of_reach_[unit] = key;
    }
    if (!config_.enabled) return;
    Event e;
    e.time = clock_();
    e.source_type = SourceType::server;
    e.source = key;
    e.kind = reachable ? EventKind::comm_restored : EventKind::comm_lost;
    e.detail = reason;
    if (reachable) {
        // The length as the sync measured it; note_server_reachable() replaces it when the outage
        // began in an earlier run. The detail then reads "answers again after 1 failed attempt" or
        // "... 3 failed attempts".
        e.duration_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(outage.lasted).count();
        e.detail = fmt::format("answers again after {} failed attempt{}", outage.failed_attempts,
                               outage.failed_attempts == 1 ? "" : "s");
    }
    observe([this, e = std::move(e)]() mutable {
        std::lock_guard lk(mu_);
        note_server_reachable(std::move(e));
    });
}

void Recorder::note_server_reachable(Event e) {
    // Caller holds mu_. One comm_lost and one comm_restored per outage: an
    // outage that went on across a restart is not announced again, and one
    // that ended while the gateway was down ends at the first answer.
    const bool lost = server_lost_.contains(e.source);
    if (e.kind == EventKind::comm_lost) {
        if (lost) return;
        server_lost_[e.source] = e.time;
        auto sources = write_sources({{"comm_lost", "server " + e.source, std::to_string(e.time)}});
        record({std::move(e)}, {}, std::move(sources));
        return;
    }
    // An answer from a server not known to be lost is no news. That also drops the second report
    // when both the inventory and the sync notice the same return.
    if (!lost) return;
    // An outage that began in an earlier run is measured from its start
    // there; one of this run, as the sync counted it.
    if (!e.duration_ms || lost_before_start_.contains(e.source)) {
        const TimeMs since = server_lost_[e.source];
        if (since != 0)
            e.duration_ms = std::max<TimeMs>(e.time - since, 0);
        else
            e.duration_ms.reset();
    }
    // Erased only now, since the start time was needed above. The stored row goes in the same job
    // as the event, so a restart does not take the server for lost again.
    server_lost_.erase(e.source);
    lost_before_start_.erase(e.source);
    auto sources = write_sources({{"comm_lost", "server " + e.source, {}, true}});
    record({std::move(e)}, {}, std::move(sources));
}

void Recorder::fsd_set(const FsdLatch& latch) {
    record_fsd(latch, EventKind::fsd_set, "set by " + latch.user + " from " + latch.address);
}

void Recorder::fsd_released(const FsdLatch& latch, const std::string& why) {
    record_fsd(latch, EventKind::fsd_released, why);
}

// Common to setting and releasing. The latch says whether it sits on a tag, recorded as a virtual
// UPS, or on a unit. The time is that of the call, not of the later write.
void Recorder::record_fsd(const FsdLatch& latch, EventKind kind, std::string detail) {
    if (!config_.enabled) return;
    Event e;
    e.time = clock_();
    e.source_type = latch.tag ? SourceType::virtual_ups : SourceType::unit;
    e.source = latch.entry;
    e.kind = kind;
    e.detail = std::move(detail);
    observe([this, e = std::move(e)]() mutable {
        std::lock_guard lk(mu_);
        record({std::move(e)}, {});
    });
}

// Takes over a new inventory: readings of units no longer listed are dropped and the tags replaced
// at once, also with the history off, since overview() and unit_tags() read them. Joins and
// departures are derived later from a copy of the listings, with the time of this call.
void Recorder::inventory_installed(
    const std::vector<std::optional<std::vector<std::string>>>& units_per_server,
    const TagMap& tags) {
    {
        // Units no longer listed anywhere: their readings go now, with the
        // state's (the events of their leaving come on the history's thread).
        std::set<std::string_view> listed;
        // The set holds views into the caller's strings, so it must not outlive this call. A
        // server without a listing adds nothing to it.
        for (const auto& listing : units_per_server)
            if (listing) listed.insert(listing->begin(), listing->end());
        std::lock_guard lk(mu_);
        std::erase_if(latest_, [&](const auto& entry) { return !listed.contains(entry.first); });
        tags_ = tags;
        if (!config_.enabled) return;
    }
    observe(
        [this, per_server = units_per_server, t = clock_()] { derive_inventory(per_server, t); });
}

// Compares each server's listing with present_, which maps a unit to the server it was last seen
// on. Units new to a server give unit_joined; those it had and no longer lists give unit_left and
// the end of an open outage.
void Recorder::derive_inventory(
    const std::vector<std::optional<std::vector<std::string>>>& units_per_server, TimeMs t) {
    std::lock_guard lk(mu_);
    std::vector<Event> events;
    std::vector<std::pair<std::string, std::string>> joined;
    std::vector<std::string> left;
    for (std::size_t i = 0; i < units_per_server.size(); ++i) {
        if (!units_per_server[i]) continue;  // never listed: nothing known
        const std::string key = server_key(i);
        if (server_lost_.contains(key)) {
            // Out of reach when the last run ended, listed now.
            Event e;
            e.time = t;
            e.source_type = SourceType::server;
            e.source = key;
            e.kind = EventKind::comm_restored;
            e.detail = "answers again";
            // Needs mu_ held, as it is here. The call erases the server from server_lost_, so a
            // repeated listing does not announce the return again.
            note_server_reachable(std::move(e));
        }
        const auto& listing = *units_per_server[i];
        for (const auto& unit : listing) {
            auto it = present_.find(unit);
            // Still on the same server, so nothing happened. A unit known under another server's
            // key counts as joining this one.
            if (it != present_.end() && it->second == key) continue;
            present_[unit] = key;
            joined.emplace_back(unit, key);
            Event e;
            e.time = t;
            e.source = unit;
            e.kind = EventKind::unit_joined;
            e.detail = key;
            events.push_back(std::move(e));
        }
        for (auto it = present_.begin(); it != present_.end();) {
            // Units of other servers are passed over: this listing says nothing about them.
            if (it->second != key ||
                std::find(listing.begin(), listing.end(), it->first) != listing.end()) {
                ++it;
                continue;
            }
            // A copy, because the map's own key goes with the erase at the end of the round.
            const std::string unit = it->first;
            Event e;
            e.time = t;
            e.source = unit;
            e.kind = EventKind::unit_left;
            e.detail = key;
            events.push_back(std::move(e));
            std::optional<OpenOutage> open;
            if (auto o = outages_.find(unit); o != outages_.end()) open = o->second;
            // The closing event has neither status nor readings, as the unit gave none on leaving;
            // its detail names the server instead.
            if (auto end = close_outage(unit, open, t, "the unit left " + key))
                events.push_back(std::move(*end));
            outages_.erase(unit);
            latest_.erase(unit);
            unreadable_.erase(unit);
            out_of_reach_.erase(unit);
            // Without this a unit that comes back later would begin with a comm_restored for a
            // loss from before it left. The row is removed in a job of its own, since the write
            // below deals with history_units only.
            if (comm_lost_.erase(unit) != 0)
                record({}, {}, write_sources({{"comm_lost", "unit " + unit, {}, true}}));
            left.push_back(unit);
            it = present_.erase(it);
        }
    }
    // Each entry in `joined` and `left` comes with an event, so no events means that there are no
    // rows to write either.
    if (events.empty()) return;
    record(std::move(events), {},
           [joined = std::move(joined), left = std::move(left)](Db& db) -> Result<void> {
               auto add = db.prepare(
                   "INSERT INTO history_units(name, server) VALUES(?1, ?2) "
                   "ON CONFLICT(name) DO UPDATE SET server = excluded.server");
               if (!add) return add.take_error();
               for (const auto& [name, server] : joined) {
                   add->bind(1, name).bind(2, server);
                   if (auto r = add->run(); !r) return r;
                   add->reset();
               }
               auto del = db.prepare("DELETE FROM history_units WHERE name = ?1");
               if (!del) return del.take_error();
               for (const auto& name : left) {
                   del->bind(1, name);
                   if (auto r = del->run(); !r) return r;
                   del->reset();
               }
               return {};
           });
}

// --------------------------------------------------------------------- queries

Task<Result<EventPage>> Recorder::events(EventQuery q) {
    // At least 1, so that a full page has a last event to take the cursor from.
    q.limit = std::clamp<std::size_t>(q.limit, 1, kMaxEventPage);
    // Named, not a temporary: g++ 12 destroys a temporary that shares a full
    // expression with co_await twice.
    std::function<Result<EventPage>(Db&)> query = [q](Db& db) -> Result<EventPage> {
        std::string sql = fmt::format("SELECT {} FROM events WHERE 1", kEventColumns);
        // The parameters have fixed numbers, so leaving out one filter does not shift the others.
        // Each is bound below under the same condition that puts it into the text, and the values
        // themselves do not become part of the SQL. The "WHERE 1" above lets every filter start
        // with AND.
        if (q.unit) sql += " AND source_type = 'unit' AND source = ?1";
        if (q.virtual_ups) sql += " AND source_type = 'virtual_ups' AND source = ?2";
        if (q.kind) sql += " AND kind = ?3";
        if (q.since) sql += " AND t >= ?4";
        if (q.until) sql += " AND t < ?5";
        if (q.before_id) sql += " AND id < ?6";
        // Ordered by id and not by time: ids follow the order of storing even when the clock was
        // set back, and the cursor is an id as well.
        sql += " ORDER BY id DESC LIMIT ?7";
        auto st = db.prepare(sql);
        if (!st) return st.take_error();
        if (q.unit) st->bind(1, *q.unit);
        if (q.virtual_ups) st->bind(2, *q.virtual_ups);
        if (q.kind) st->bind(3, to_string(*q.kind));
        if (q.since) st->bind(4, *q.since);
        if (q.until) st->bind(5, *q.until);
        if (q.before_id) st->bind(6, *q.before_id);
        st->bind(7, static_cast<std::int64_t>(q.limit));
        auto events = collect_events(*st);
        if (!events) return events.take_error();
        EventPage page;
        page.events = std::move(*events);
        // A full page may have more behind it; its last id, passed as before_id, continues from
        // there. When exactly `limit` events match, the cursor is still set and the next page
        // comes back empty.
        if (page.events.size() == q.limit) page.next_cursor = page.events.back().id;
        return page;
    };
    auto page = co_await db_->read<EventPage>(std::move(query));
    co_return page;
}

// Oldest first, unlike events(), so that a reader who knows the last id it saw can catch up in
// order and ask again from the last id returned.
Task<Result<std::vector<Event>>> Recorder::events_after(std::int64_t id, std::size_t limit) {
    std::function<Result<std::vector<Event>>(Db&)> query =
        [id, limit](Db& db) -> Result<std::vector<Event>> {
        auto st = db.prepare(
            fmt::format("SELECT {} FROM events WHERE id > ?1 ORDER BY id LIMIT ?2", kEventColumns));
        if (!st) return st.take_error();
        st->bind(1, id).bind(2, static_cast<std::int64_t>(limit));
        return collect_events(*st);
    };
    auto events = co_await db_->read<std::vector<Event>>(std::move(query));
    co_return events;
}

// Answers a chart of one variable of one unit. The age of the range's start decides which tables
// may hold its data; they are read from coarse to fine into one SeriesBuilder, which does the
// bucketing. The answer tells the step that was really used, which can be larger than the one
// asked for.
Task<Result<Series>> Recorder::series(SeriesQuery q) {
    const TimeMs now = clock_();
    // At least 1, so an empty or reversed range does not give a zero width. The division below
    // rounds up: if the limit were 1000 points, a range of 10500 ms would need buckets of 11 ms,
    // since 10 ms would make 1050 of them.
    const TimeMs range = std::max<TimeMs>(q.until - q.since, 1);
    // Bounded answers: never more than kMaxSeriesPoints buckets.
    const TimeMs least =
        (range + static_cast<TimeMs>(kMaxSeriesPoints) - 1) / static_cast<TimeMs>(kMaxSeriesPoints);
    const Tier tier = tier_for(q.since, now, static_cast<TimeMs>(config_.raw_hours) * kHour,
                               static_cast<TimeMs>(config_.minute_days) * kDay);
    TimeMs step = q.step > 0 ? std::max(q.step, least) : 0;
    // Without a step asked for, older data comes in the width of the table it is kept in. For raw
    // data the step stays 0, which means the samples as they are.
    if (step == 0 && tier != Tier::raw) step = tier == Tier::minute ? kMinute : kHour;
    if (step != 0) step = std::max(step, least);
    struct Answer {
        TimeMs step;
        std::vector<Point> points;
    };
    // Minutes from here on may have their buckets in the writer's memory
    // only: they are read from the samples.
    const TimeMs complete = samples_->complete_before();
    std::function<Result<Answer>(Db&)> query = [q, tier, step, least,
                                                complete](Db& db) -> Result<Answer> {
        auto id = db.prepare("SELECT id FROM series WHERE unit = ?1 AND var = ?2");
        if (!id) return id.take_error();
        id->bind(1, q.unit).bind(2, q.var);
        auto row = id->step();
        if (!row) return row.take_error();
        // A unit or variable that was never sampled gives an empty chart and not an error.
        if (!*row) return Answer{step, {}};
        const std::int64_t series = id->int64(0);
        id->reset();
        // Raw samples as they are while they fit in an answer; buckets of
        // `least` beyond that (a short poll interval over hours).
        SeriesBuilder out(step, least, kMaxSeriesPoints);
        // Each point lives in one table, and the tables hold consecutive
        // stretches of time (hour buckets, then minute buckets, then raw
        // samples): read them one after the other, each along its key, and
        // bucket while reading. A merge in SQL costs more than the reading.
        // Where whole minutes make whole buckets, the live minute buckets
        // stand for the raw samples (a sixth of the rows at 10 s polls);
        // the minutes cut by the range's ends come from the samples.
        enum class Kind { raw, bucket, sum };
        const auto read = [&](const char* sql, Kind kind, TimeMs from, TimeMs to) -> Result<void> {
            // Ranges include `from` and exclude `to`, so neighbouring reads that share a border do
            // not count a row twice. An empty or reversed range is skipped, which the reads below
            // rely on.
            if (from >= to) return {};
            auto st = db.prepare(sql);
            if (!st) return st.take_error();
            st->bind(1, series).bind(2, from).bind(3, to);
            for (;;) {
                auto r = st->step();
                if (!r) return r.take_error();
                if (!*r) break;
                switch (kind) {
                    case Kind::raw:
                        out.add(sample(st->int64(0), st->real(1)));
                        break;
                    case Kind::bucket:
                        out.add(
                            {st->int64(0), st->real(1), st->real(2), st->real(3), st->int64(4)});
                        break;
                    case Kind::sum:
                        out.add_sum(st->int64(0), st->real(1), st->real(2), st->real(3),
                                    st->int64(4));
                        break;
                }
            }
            return {};
        };
        if (tier == Tier::hour)
            if (auto r = read("SELECT t, avg, min, max, n FROM samples_1h WHERE series = ?1 AND "
                              "t >= ?2 AND t < ?3 ORDER BY t",
                              Kind::bucket, q.since, q.until);
                !r)
                return r.take_error();
        // An hour-tier query comes through here as well: its range can go on from the hour buckets
        // into the minute buckets and then into the raw samples.
        if (tier != Tier::raw)
            if (auto r = read("SELECT t, avg, min, max, n FROM samples_1m WHERE series = ?1 AND "
                              "t >= ?2 AND t < ?3 ORDER BY t",
                              Kind::bucket, q.since, q.until);
                !r)
                return r.take_error();
        constexpr const char* kRaw =
            "SELECT t, v FROM samples WHERE series = ?1 AND t >= ?2 AND t < ?3 ORDER BY t";
        TimeMs whole_from = q.until;  // the whole minutes read as buckets: none yet
        TimeMs whole_to = q.until;
        // A live bucket cannot be divided, so it can stand for its samples only when the step is a
        // multiple of a minute. Otherwise the two borders stay at the range's end and the first
        // raw read covers everything.
        if (step > 0 && step % kMinute == 0) {
            // The start is rounded up and the end down, so only minutes wholly in the range come
            // from buckets. From 90000 to 400000 the buckets cover 120000 to 360000, and the
            // samples 90000 to 120000 and 360000 to 400000, as long as `complete` lies beyond
            // that.
            whole_from = bucket_start(q.since + kMinute - 1, kMinute);
            whole_to = std::max(std::min(bucket_start(q.until, kMinute), complete), whole_from);
        }
        // The min() matters for a range inside one minute: from 70000 to 80000 whole_from is
        // 120000, so this read takes all of the range and the two after it are empty.
        if (auto r = read(kRaw, Kind::raw, q.since, std::min(whole_from, q.until)); !r)
            return r.take_error();
        if (auto r = read("SELECT t, sum, min, max, n FROM samples_1m_live WHERE series = ?1 AND "
                          "t >= ?2 AND t < ?3 ORDER BY t",
                          Kind::sum, whole_from, whole_to);
            !r)
            return r.take_error();
        if (auto r = read(kRaw, Kind::raw, std::max(whole_to, q.since), q.until); !r)
            return r.take_error();
        // Read before finish() consumes the builder.
        const TimeMs used = out.step();
        return Answer{used, std::move(out).finish()};
    };
    auto answer = co_await db_->read<Answer>(std::move(query));
    if (!answer) co_return answer.take_error();
    co_return Series{answer->step, std::move(answer->points)};
}

// Shows the present state from memory alone, without a query to the store. Verdicts and statuses
// of virtual UPSes are the last ones derived, while their readings are worked out here from
// latest_, so for a moment after a poll the readings can be newer than the verdict.
Overview Recorder::overview() const {
    Overview o;
    std::lock_guard lk(mu_);
    for (const auto& [name, server] : present_) {
        Overview::Unit u;
        u.name = name;
        if (auto it = latest_.find(name); it != latest_.end() && it->second) {
            u.readings = readings_of(*it->second);
            if (auto s = it->second->find("ups.status"); s != it->second->end())
                u.status = s->second;
        } else if (auto s = status_.find(name); s != status_.end()) {
            u.status = s->second;
        }
        u.comm_lost = comm_lost_.contains(name);
        o.units.push_back(std::move(u));
    }
    for (const auto& vu : virtual_ups_) {
        Overview::Virtual v;
        v.name = vu.name;
        if (auto it = verdict_.find(vu.name); it != verdict_.end()) v.verdict = it->second;
        if (auto it = vstatus_.find(vu.name); it != vstatus_.end()) v.status = it->second;
        auto members = tags_.find(vu.tag);
        if (members != tags_.end() && !members->second.empty()) {
            std::vector<std::shared_ptr<const UpsVariables>> vars;
            for (const auto& m : members->second) {
                auto it = latest_.find(m);
                vars.push_back(it == latest_.end() ? nullptr : it->second);
            }
            v.readings =
                aggregate_readings(evaluate_health(members->second, vars, true, vu.strict));
        }
        o.virtual_ups.push_back(std::move(v));
    }
    return o;
}

// Looks through the members of every tag, as tags_ is keyed by tag and not by unit. An unknown
// unit gives an empty list.
std::vector<std::string> Recorder::unit_tags(const std::string& unit) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [tag, members] : tags_)
        if (std::find(members.begin(), members.end(), unit) != members.end()) out.push_back(tag);
    return out;
}

// Returns null when kMaxSubscribers readers are there already, which the caller has to check.
// Events stored before this call are not delivered; events_after() can fetch those.
std::shared_ptr<Subscription> Recorder::subscribe(Executor ex) {
    std::lock_guard lk(subs_mu_);
    if (subs_.size() >= kMaxSubscribers) return nullptr;
    auto s = std::make_shared<Subscription>(std::move(ex));
    subs_.push_back(s);
    return s;
}

// Delivery holds the same lock, so once this returns no further events are put into the queue.
// Calling it for a subscription already removed, as after stop(), does nothing.
void Recorder::unsubscribe(const std::shared_ptr<Subscription>& s) {
    std::lock_guard lk(subs_mu_);
    std::erase(subs_, s);
}

// One number per kind in the order of kAllKinds, counted since this recorder was made. Events
// count when they are handed to the store, not when the write has succeeded.
std::vector<std::uint64_t> Recorder::counts() const {
    std::lock_guard lk(mu_);
    return counts_;
}

// ------------------------------------------------------------------ retention

Task<Result<void>> Recorder::maintain() {
    const TimeMs now = clock_();
    // Taken down to a whole minute, so that a minute is rolled up completely or not yet. With
    // raw_hours = 1 and now = 7265000, the cut is 3665000 taken down to 3660000. The minute cut
    // below does the same with whole hours.
    const TimeMs raw_cut =
        (now - static_cast<TimeMs>(config_.raw_hours) * kHour) / kMinute * kMinute;
    const TimeMs minute_cut =
        (now - static_cast<TimeMs>(config_.minute_days) * kDay) / kHour * kHour;
    const TimeMs keep_cut = now - static_cast<TimeMs>(config_.retention_days) * kDay;
    // Widened before multiplying, since a few thousand MiB in bytes do not fit into 32 bits.
    const std::int64_t max_bytes = static_cast<std::int64_t>(config_.max_size_mb) * 1024 * 1024;
    store::Database::Apply pass = [=, writer = samples_](Db& db) -> Result<void> {
        PassCounts counts;
        // The pass deletes the live minute buckets before raw_cut, so the sample writer, which has
        // minutes of its own in memory, is told first.
        writer->forget_before(raw_cut);
        auto series = all_series(db);
        if (!series) return series.take_error();
        for (auto id : *series) {
            // Raw samples go into minutes before minutes go into hours, so samples already older
            // than minute_cut, as after a long stop, reach the hour table in the same pass.
            if (auto r = roll_up(db, id, "samples", true, "samples_1m", kMinute, raw_cut, counts);
                !r)
                return r;
            if (auto r =
                    roll_up(db, id, "samples_1m", false, "samples_1h", kHour, minute_cut, counts);
                !r)
                return r;
        }
        // After the roll-up, so that what is past the retention is deleted from the tables it has
        // just been moved to.
        if (auto r = delete_before(db, *series, keep_cut, counts); !r) return r;
        // Beyond the size bound the oldest tenth of what is kept goes, until
        // it fits (or a few rounds have run: the next pass goes on).
        std::optional<TimeMs> size_cut;
        std::int64_t used_now = 0;
        for (int round = 0;; ++round) {
            auto used = used_bytes(db);
            if (!used) return used.take_error();
            used_now = *used;
            // The use is measured before each delete, so at most 8 rounds of deleting run and the
            // last measurement is the one logged.
            if (*used <= max_bytes || round == 8) break;
            auto first = oldest(db);
            if (!first) return first.take_error();
            if (!*first) break;
            // With the oldest data 100 days old, the first round cuts at 90 days and the next at
            // about 81. The step of at least a minute makes sure that the cut, once taken down to
            // a whole minute, still lies after the oldest row.
            size_cut = **first + std::max<TimeMs>((now - **first) / 10, kMinute);
            if (auto r = delete_before(db, *series, *size_cut, counts); !r) return r;
        }
        if (size_cut)
            log::history().warn(
                "History above history.max_size_mb ({} MiB): deleted what is older than {:.1f} "
                "hours; {:.1f} MiB in use",
                max_bytes / (1024 * 1024), static_cast<double>(now - *size_cut) / kHour,
                static_cast<double>(used_now) / (1024 * 1024));
        log::history().debug(
            "History retention pass: {} rows rolled up, {} rows deleted, {:.1f} MiB in use",
            counts.rolled_up, counts.deleted, static_cast<double>(used_now) / (1024 * 1024));
        // Deleted rows leave their pages on SQLite's freelist; in incremental auto-vacuum mode
        // this gives them back to the file system.
        return db.exec("PRAGMA incremental_vacuum");
    };
    auto done = co_await db_->write(std::move(pass));
    // Tells the sample writer that the pass failed, as record() does for a failed write, since the
    // pass may already have made it forget minutes.
    if (!done) samples_->finished(false);
    co_return done;
}

// Runs maintain() again and again until its timer is cancelled. The first pass comes after one
// full interval, and the next interval starts only when a pass has ended, so passes do not
// overlap.
Task<void> Recorder::run_maintenance(std::chrono::seconds every) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(every);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // A failed pass is logged and does not end the loop; the next one works out its cuts anew
        // and takes up what was left.
        if (auto r = co_await maintain(); !r)
            log::history().warn("History retention failed: {}", r.error().message);
    }
}

}  // namespace vh::history
