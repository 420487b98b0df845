// The database's threads: one writer that batches the queued writes into
// transactions, one reader for queries, and opening, checking and
// rebuilding the file.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "logging/logging.hpp"
#include "store/store.hpp"
#include "util/thread.hpp"

namespace vh::store {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How often one kind of failure is logged at most; the lines in between
// are counted and the count goes with the next line.
constexpr std::chrono::seconds kLogEvery{60};

// Rate limit for one kind of failure. A default-made one lets its first line through, and
// log_throttled moves `next` on after each line it writes.
struct Throttle {
    SteadyClock::time_point next{};
    std::uint64_t suppressed = 0;
};

// Writes a line at most once per kLogEvery and counts the rest. With five failures in one minute,
// the first is logged and four are counted; the next failure after the minute is logged with "(4
// similar failures not logged)". It takes no lock: the throttles belong to the writer thread.
template <class... Args>
void log_throttled(Throttle& t, spdlog::level::level_enum level, fmt::format_string<Args...> f,
                   Args&&... args) {
    const auto now = SteadyClock::now();
    if (now < t.next) {
        ++t.suppressed;
        return;
    }
    std::string text = fmt::format(f, std::forward<Args>(args)...);
    if (t.suppressed > 0) text += fmt::format(" ({} similar failures not logged)", t.suppressed);
    log::store().log(level, "{}", text);
    t.next = now + kLogEvery;
    t.suppressed = 0;
}

std::string describe(const Error& e) {
    return e.cause ? e.message + ": " + *e.cause : e.message;
}

struct Job {
    Database::Apply apply;
    Database::Done done;
};

// Brings one owner's tables up to date. steps[v] leads from version v to v + 1: at version 1 with
// three steps known, steps[1] and steps[2] run and 3 is recorded. It opens no transaction of its
// own; callers wrap it in one, or in a job's savepoint, so that a failed step does not leave
// tables ahead of the recorded version.
Result<void> apply_schema(Db& db, const Schema& schema) {
    auto get = db.prepare("SELECT version FROM schema_versions WHERE owner = ?1");
    if (!get) return get.take_error();
    get->bind(1, schema.owner);
    auto row = get->step();
    if (!row) return row.take_error();
    // No row means the owner is new here, so counting starts at 0 and every step runs.
    const std::int64_t have = *row ? get->int64(0) : 0;
    // Ends the read, so that the SELECT is not still active while the steps change tables.
    get->reset();
    const auto want = static_cast<std::int64_t>(schema.steps.size());
    if (have > want)
        return make_error(StoreErrc::schema,
                          fmt::format("The tables of '{}' are at version {}, newer than {} known "
                                      "here; they are left as they are",
                                      schema.owner, have, want));
    for (std::int64_t v = have; v < want; ++v)
        if (auto r = db.exec(schema.steps[static_cast<std::size_t>(v)]); !r) return r;
    if (have == want) return {};
    auto set = db.prepare(
        "INSERT INTO schema_versions(owner, version) VALUES(?1, ?2) "
        "ON CONFLICT(owner) DO UPDATE SET version = excluded.version");
    if (!set) return set.take_error();
    set->bind(1, schema.owner).bind(2, want);
    return set->run();
}

// First column of the first row as text; an empty string when there is no row.
Result<std::string> query_text(Db& db, std::string_view sql) {
    auto st = db.prepare(sql);
    if (!st) return st.take_error();
    auto row = st->step();
    if (!row) return row.take_error();
    return *row ? st->text(0) : std::string();
}

}  // namespace

struct Database::Impl {
    Options options;
    std::filesystem::path file;

    // Guards the queue, first_pending, both flags, posted, finished and schemas. It is not held
    // while SQL or a job's callback runs.
    mutable std::mutex mu;
    std::condition_variable wake;         // the writer: work, flush, stop
    std::condition_variable finished_cv;  // flush(): a batch finished
    std::deque<Job> queue;
    SteadyClock::time_point first_pending{};
    bool stopping = false;
    bool flush_requested = false;
    // Jobs accepted into the queue. `finished` counts those dealt with in whatever way, failed and
    // lost ones included, so it catches up with `posted` even while no database is open.
    std::uint64_t posted = 0;
    std::uint64_t finished = 0;
    std::vector<Schema> schemas;

    // Writer thread only (and the constructor, before it starts).
    std::unique_ptr<Db> db;
    SteadyClock::time_point next_reopen{};
    Throttle open_throttle, commit_throttle, job_throttle;

    std::mutex reader_mu;
    std::unique_ptr<Db> reader;
    std::uint64_t reader_epoch = 0;

    std::atomic<bool> available{false};
    std::atomic<std::uint64_t> epoch{0};  // one step per database opened
    // Milliseconds since the system clock's epoch; -1 until a first batch has committed.
    std::atomic<std::int64_t> last_write_ms{-1};
    // `dropped` counts jobs refused by post, lost for want of a database or lost with a failed
    // commit. A job that fails by itself in a batch that commits counts in write_errors alone.
    std::atomic<std::uint64_t> commits{0}, write_errors{0}, dropped{0}, rebuilds{0};

    asio::thread_pool reader_pool{1};
    std::thread writer;

    Result<std::unique_ptr<Db>> try_open();
    void open_db();
    void move_aside();
    void writer_loop();
    void run_batch(std::deque<Job>& batch);
    void fail_all(std::deque<Job>& batch, const Error& e);
};

// Opens the file, sets the connection up and brings every registered schema up to date. It changes
// no member: open_db decides what a failure means. The caller must not hold mu, which is taken
// here to copy the schemas.
Result<std::unique_ptr<Db>> Database::Impl::try_open() {
    auto opened = Db::open(file, false);
    if (!opened) return opened.take_error();
    auto db = std::move(opened).value();
    // Incremental vacuum lets retention give pages back to the file system;
    // it takes effect on a new database only (before the first table).
    if (auto r = db->exec("PRAGMA busy_timeout = 5000; PRAGMA auto_vacuum = INCREMENTAL"); !r)
        return r.take_error();
    auto mode = query_text(*db, "PRAGMA journal_mode = WAL");
    if (!mode) return mode.take_error();
    if (*mode != "wal")
        return make_error(StoreErrc::read_only, "Cannot use a write-ahead log for " + file.string(),
                          "journal mode stays " + *mode);
    // NORMAL in WAL mode: a commit survives the process being killed; only a
    // power cut may lose the last transactions before a checkpoint.
    if (auto r = db->exec("PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = 67108864"); !r)
        return r.take_error();
    // Each job runs in a savepoint, whose undo journal SQLite spills to a
    // new temporary file once it passes 64 KiB: a file made and unlinked at
    // every commit of a poll's samples. In memory it costs what the one
    // transaction changes.
    if (auto r = db->exec("PRAGMA temp_store = MEMORY"); !r) return r.take_error();
    // Makes SQLite read the schema table before any table is created; only an error matters, the
    // count is not used.
    if (auto n = db->query_int("SELECT count(*) FROM sqlite_master"); !n) return n.take_error();
    if (auto r = db->exec("CREATE TABLE IF NOT EXISTS schema_versions("
                          "owner TEXT PRIMARY KEY, version INTEGER NOT NULL)");
        !r)
        return r.take_error();
    std::vector<Schema> owners;
    {
        std::lock_guard lk(mu);
        owners = schemas;
    }
    for (const auto& schema : owners) {
        // One transaction per owner, so a failing owner does not undo those already committed.
        Transaction tx(*db, true);
        if (!tx.begun()) return tx.begun().error();
        auto r = apply_schema(*db, schema);
        // Tables newer than this program knows cost only their owner: the error is logged and the
        // database still opens. Other errors end the attempt.
        if (!r && r.error().code == StoreErrc::schema) {
            log::store().error("{}", r.error().message);
            continue;
        }
        if (!r) return r.take_error();
        if (auto c = tx.commit(); !c) return c.take_error();
    }
    return db;
}

// Renames the file next to itself with a UTC time stamp, so that a new one can start under the old
// name. The writer's connection must be closed before. A failed rename is logged, not returned;
// the caller tries to open again either way.
void Database::Impl::move_aside() {
    const auto stamp = fmt::format("{:%Y%m%dT%H%M%S}", fmt::gmtime(std::time(nullptr)));
    const std::filesystem::path aside = file.string() + ".unreadable-" + stamp;
    std::error_code ec;
    std::filesystem::rename(file, aside, ec);
    // The write-ahead log and its index belong to the file just renamed; a new database of the
    // same name must not find them.
    for (const char* suffix : {"-wal", "-shm"}) {
        std::error_code ignored;
        std::filesystem::remove(file.string() + suffix, ignored);
    }
    if (ec)
        log::store().error("Cannot move the unreadable database {} aside: {}", file.string(),
                           ec.message());
    else
        log::store().error(
            "The database {} could not be read; it was moved to {} and an empty "
            "one started",
            file.string(), aside.string());
}

// Ends with `db` set and `available` true, or with `db` null and next_reopen telling writer_loop
// when to try again. Runs on the writer thread, or before that thread starts, and without mu held.
void Database::Impl::open_db() {
    db.reset();
    std::error_code ec;
    std::filesystem::create_directories(options.dir, ec);
    Result<std::unique_ptr<Db>> opened =
        ec ? Result<std::unique_ptr<Db>>(make_error(
                 StoreErrc::read_only, "Cannot create " + options.dir.string(), ec.message()))
           : try_open();
    // Only a corrupt file is moved away; one that cannot be opened for another reason, such as a
    // read-only directory, stays where it is. There is a single second try, so a rebuild that
    // fails as well waits for next_reopen like other failures.
    if (!opened && opened.error().code == StoreErrc::corrupt) {
        move_aside();
        ++rebuilds;
        opened = try_open();
    }
    if (!opened) {
        available = false;
        next_reopen = SteadyClock::now() + options.reopen_interval;
        log_throttled(open_throttle, spdlog::level::err,
                      "History and state are not kept: {} (tried again every {})",
                      describe(opened.error()), options.reopen_interval);
        return;
    }
    db = std::move(opened).value();
    // Stepped before `available` turns true, so a reader that sees the database come back after a
    // failed open also sees the new epoch and replaces its old connection.
    ++epoch;
    available = true;
    // `next` is set only once a failure has been logged, so a first open that succeeds at once
    // does not say "again".
    if (open_throttle.next != SteadyClock::time_point{})
        log::store().info("Database {} open again", file.string());
    open_throttle = {};
}

// Callbacks may call post, which takes mu, so this must be called with mu released.
void Database::Impl::fail_all(std::deque<Job>& batch, const Error& e) {
    for (auto& job : batch)
        if (job.done) job.done(e);
}

// Runs the batch in one transaction with a savepoint per job. If the second of three jobs fails,
// its changes are undone, the first and third still commit, and only the second callback gets an
// error. If the commit fails, all three get the commit's error.
void Database::Impl::run_batch(std::deque<Job>& batch) {
    std::vector<Result<void>> results;
    results.reserve(batch.size());
    bool corrupt = false;
    Result<void> committed;
    {
        // The enclosing block ends the transaction before the connection may be closed further
        // down.
        Transaction tx(*db, true);
        if (!tx.begun()) {
            committed = tx.begun().error();
        } else {
            for (auto& job : batch) {
                Result<void> r = db->exec("SAVEPOINT job");
                if (r) {
                    r = job.apply(*db);
                    // ROLLBACK TO undoes the job's changes but leaves the savepoint open; the
                    // RELEASE that follows removes it in both cases.
                    if (!r) (void)db->exec("ROLLBACK TO job");
                    (void)db->exec("RELEASE job");
                }
                if (!r) {
                    ++write_errors;
                    corrupt = corrupt || r.error().code == StoreErrc::corrupt;
                    log_throttled(job_throttle, spdlog::level::warn, "A write failed: {}",
                                  describe(r.error()));
                }
                results.push_back(std::move(r));
            }
            committed = tx.commit();
        }
    }
    if (!committed) {
        ++write_errors;
        dropped += batch.size();
        corrupt = corrupt || committed.error().code == StoreErrc::corrupt;
        log_throttled(commit_throttle, spdlog::level::err,
                      "Writing to {} failed, {} writes lost: {}", file.string(), batch.size(),
                      describe(committed.error()));
        fail_all(batch, committed.error());
    } else {
        ++commits;
        last_write_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        // Callbacks wait for the commit, since a job that succeeded can still be lost with it.
        // Here results[i] belongs to batch[i]; when the transaction could not begin, results is
        // empty and this branch is not reached.
        for (std::size_t i = 0; i < batch.size(); ++i)
            if (batch[i].done) batch[i].done(results[i]);
    }
    // Both connections are closed before the file is moved. Taking reader_mu waits for a query in
    // progress to end.
    if (corrupt) {
        db.reset();
        {
            std::lock_guard lk(reader_mu);
            reader.reset();
        }
        move_aside();
        ++rebuilds;
        open_db();
    }
}

// Holds mu except while it runs SQL or callbacks. Each round either fails what is queued because
// no database is open, or takes the whole queue as one batch.
void Database::Impl::writer_loop() {
    std::unique_lock lk(mu);
    for (;;) {
        if (!db) {
            // Waiting to try again: queued writes have nowhere to go.
            std::deque<Job> lost;
            lost.swap(queue);
            // Lost jobs count as finished, or flush would wait for jobs that are not going to run.
            finished += lost.size();
            dropped += lost.size();
            if (stopping) {
                lk.unlock();
                fail_all(lost, make_error(StoreErrc::stopped, "The store stopped"));
                lk.lock();
                finished_cv.notify_all();
                return;
            }
            lk.unlock();
            fail_all(lost, make_error(StoreErrc::unavailable, "No database open"));
            lk.lock();
            finished_cv.notify_all();
            // Only stopping cuts this wait short. The `continue` after it then goes through the
            // branch above once more, which fails any job still queued and ends the thread.
            wake.wait_until(lk, next_reopen, [&] { return stopping; });
            if (stopping) continue;
            if (SteadyClock::now() >= next_reopen) {
                // open_db takes mu itself through try_open, so holding it here would deadlock.
                lk.unlock();
                open_db();
                lk.lock();
            }
            continue;
        }
        wake.wait(lk, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;  // stopping, nothing left
        // Whatever else arrives within the interval shares the transaction.
        if (!stopping)
            wake.wait_until(lk, first_pending + options.commit_interval,
                            [&] { return stopping || flush_requested; });
        // Cleared under the same lock that takes the queue, so a flush asked for while the batch
        // runs applies to the next one.
        flush_requested = false;
        std::deque<Job> batch;
        batch.swap(queue);
        const std::size_t count = batch.size();
        lk.unlock();
        run_batch(batch);
        // Destroys the jobs and what they captured outside mu, and before they are counted as
        // finished.
        batch.clear();
        lk.lock();
        finished += count;
        finished_cv.notify_all();
    }
}

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Succeeds even when the file cannot be opened: the writer thread then keeps trying. The first
// attempt runs on the calling thread, before the writer exists, so `db` needs no lock.
std::shared_ptr<Database> Database::open(Options options) {
    auto impl = std::make_unique<Impl>();
    impl->file = options.dir / options.file_name;
    impl->options = std::move(options);
    impl->open_db();
    if (impl->available) log::store().info("Database {} open", impl->file.string());
    auto self = std::make_shared<Database>(std::move(impl));
    // Named, so that per-thread tools (top -H, /proc/<pid>/task) tell the
    // store's work from the loops'.
    self->impl_->writer = std::thread([i = self->impl_.get()] {
        name_this_thread("vh-store-write", true);
        // The plain pointer stays valid because the destructor joins this thread before impl_ goes
        // away.
        i->writer_loop();
    });
    // The pool has a single thread, so one task is enough to name it.
    asio::post(self->impl_->reader_pool, [] { name_this_thread("vh-store-read", false); });
    return self;
}

// The flush spares the queued writes the rest of their commit interval. Its result can be ignored,
// since the writer empties the queue before it ends; the join waits for that however long it
// takes.
Database::~Database() {
    flush(std::chrono::seconds(5));
    {
        std::lock_guard lk(impl_->mu);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    impl_->writer.join();
    impl_->reader_pool.join();
}

// Blocks until the writer has answered, so it must not be called from a job or its callback: the
// writer would wait for itself.
Result<void> Database::add_schema(Schema schema) {
    {
        std::lock_guard lk(impl_->mu);
        // Remembered before the job is posted and kept even if that is refused, so a later open
        // creates the tables. Should a reopen come in between, the job finds the version current
        // and does nothing.
        impl_->schemas.push_back(schema);
    }
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto answer = done->get_future();
    post([schema = std::move(schema)](Db& db) { return apply_schema(db, schema); },
         [done](const Result<void>& r) { done->set_value(r); });
    {
        std::lock_guard lk(impl_->mu);
        impl_->flush_requested = true;
    }
    impl_->wake.notify_all();
    return answer.get();
}

// `done` is called on the writer thread for an accepted job, or on the calling thread before this
// returns false for a refused one. The limit covers waiting jobs, not the batch being run.
bool Database::post(Apply apply, Done done) {
    std::optional<Error> refused;
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->stopping)
            refused = make_error(StoreErrc::stopped, "The store stopped");
        else if (!impl_->available)
            refused = make_error(StoreErrc::unavailable, "No database open");
        else if (impl_->queue.size() >= impl_->options.max_pending)
            refused = make_error(StoreErrc::queue_full, "Too many writes waiting");
        if (!refused) {
            // The commit interval runs from the first job in an empty queue; later ones join the
            // batch without prolonging the wait.
            if (impl_->queue.empty()) impl_->first_pending = SteadyClock::now();
            impl_->queue.push_back(Job{std::move(apply), std::move(done)});
            ++impl_->posted;
        }
    }
    if (refused) {
        // Reported after mu is released, so that `done` may post again.
        ++impl_->dropped;
        if (done) done(*refused);
        return false;
    }
    impl_->wake.notify_one();
    return true;
}

// Suspends the caller until its job's batch has ended. A refused job comes back the same way, as
// an error result.
Task<Result<void>> Database::write(Apply apply) {
    // One statement per step: g++ 12 destroys temporaries that share a full
    // expression with co_await twice.
    auto initiate = [this](auto handler, Apply job) {
        using Handler = decltype(handler);
        // The awaitable's handler can be moved but not copied; the shared pointer makes the
        // callback copyable.
        auto h = std::make_shared<Handler>(std::move(handler));
        post(std::move(job), [h](const Result<void>& r) {
            // Resumes the coroutine on its own executor instead of on the writer thread, where its
            // code would hold up the batch.
            auto ex = asio::get_associated_executor(*h);
            asio::post(ex, [h, r]() mutable { std::move (*h)(std::move(r)); });
        });
    };
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<void>)>(
        std::move(initiate), asio::use_awaitable, std::move(apply));
    auto result = co_await std::move(op);
    co_return result;
}

// Waits for the jobs posted before the call; with 10 posted and 7 finished it waits until 10,
// whatever is added meanwhile. This works because batches finish in posting order. True means they
// were dealt with and their callbacks have run, not that they were stored.
bool Database::flush(std::chrono::milliseconds limit) {
    std::unique_lock lk(impl_->mu);
    const std::uint64_t target = impl_->posted;
    impl_->flush_requested = true;
    impl_->wake.notify_all();
    return impl_->finished_cv.wait_for(lk, limit, [&] { return impl_->finished >= target; });
}

// The counters are read one by one without a lock, so they may belong to slightly different
// moments. A file that is missing adds nothing to the size.
Health Database::health() const {
    Health h;
    h.available = impl_->available;
    std::error_code ec;
    for (const auto& f : {impl_->file, std::filesystem::path(impl_->file.string() + "-wal")}) {
        const auto size = std::filesystem::file_size(f, ec);
        if (!ec) h.size_bytes += size;
    }
    const auto ms = impl_->last_write_ms.load();
    if (ms >= 0)
        h.last_write = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
    h.commits = impl_->commits;
    h.write_errors = impl_->write_errors;
    h.dropped = impl_->dropped;
    h.rebuilds = impl_->rebuilds;
    // Taken last, so that looking up file sizes does not hold up posts. `pending` leaves out the
    // batch being run.
    std::lock_guard lk(impl_->mu);
    h.pending = impl_->queue.size();
    return h;
}

const std::filesystem::path& Database::file() const {
    return impl_->file;
}

std::uint64_t Database::epoch() const {
    return impl_->epoch;
}

Executor Database::reader_executor() const {
    return impl_->reader_pool.get_executor();
}

// Calls `body` once, with a connection or with an error. reader_mu is held throughout, so `body`
// must not call this again, nor keep the pointer: the connection may be closed after it returns.
void Database::with_reader(const std::function<void(Db*, const Error*)>& body) {
    std::lock_guard lk(impl_->reader_mu);
    if (!impl_->available) {
        const Error e = make_error(StoreErrc::unavailable, "No database open");
        body(nullptr, &e);
        return;
    }
    // Read before the file is opened: if the database is replaced meanwhile, the connection
    // carries the older number and the next call opens a new one.
    const std::uint64_t epoch = impl_->epoch;
    if (!impl_->reader || impl_->reader_epoch != epoch) {
        impl_->reader.reset();
        auto opened = Db::open(impl_->file, false);
        if (opened) {
            // A connection that cannot be set up is turned into an error and is not kept.
            if (auto r = (*opened)->exec("PRAGMA busy_timeout = 5000"); !r) opened = r.take_error();
        }
        if (!opened) {
            body(nullptr, &opened.error());
            return;
        }
        impl_->reader = std::move(opened).value();
        impl_->reader_epoch = epoch;
    }
    body(impl_->reader.get(), nullptr);
}

}  // namespace vh::store
