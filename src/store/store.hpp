#pragma once
// The service's one embedded database (SQLite in WAL mode, one file in the
// state directory), shared by several owners: each owner keeps its own
// tables with its own schema version and talks SQL through Db.
//
// Writes never block the caller: they are queued to one writer thread that
// runs everything queued within a short window in one transaction (each job
// in a savepoint of its own, so one failing job does not undo the others).
// Reads run on a reader thread of their own and resume the caller on its
// executor. A database that cannot be read is moved aside and started anew;
// a directory that cannot be written leaves the store unavailable (logged,
// rate-limited) and the service running; it is tried again periodically.
//
//   auto db = store::Database::open({.dir = "/var/lib/volthaven"});
//   db->add_schema({"names", {"CREATE TABLE names(...)", "ALTER TABLE ..."}});
//   db->post([](store::Db& sql) -> Result<void> {
//       auto st = sql.prepare("INSERT INTO names VALUES(?1, ?2)");
//       if (!st) return st.take_error();
//       st->bind(1, "a").bind(2, 42);
//       return st->run();
//   });
//   auto rows = co_await db->read<int>([](store::Db& sql) -> Result<int> {...});
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "store/db.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace vh::store {

// An owner's tables: steps[i] brings its schema from version i to i + 1
// (version 0: no tables yet). Steps run in order in one transaction each;
// the version reached is kept in the table schema_versions.
struct Schema {
    std::string owner;
    std::vector<std::string> steps;
};

struct Options {
    std::filesystem::path dir;  // created when missing
    std::string file_name = "volthaven.db";
    // A write waits at most this long for others to share its transaction.
    std::chrono::milliseconds commit_interval{250};
    // Writes waiting at most; more are dropped and counted.
    std::size_t max_pending = 100000;
    // While no database is open, how often opening it is tried again.
    std::chrono::milliseconds reopen_interval{30000};
};

struct Health {
    bool available = false;
    std::uint64_t size_bytes = 0;  // database file and its write-ahead log
    // Wall-clock time of the last successful commit.
    std::optional<std::chrono::system_clock::time_point> last_write;
    std::uint64_t commits = 0;
    std::uint64_t write_errors = 0;  // failed commits and failed jobs
    std::uint64_t dropped = 0;       // writes dropped: queue full or no database
    std::uint64_t rebuilds = 0;      // unreadable databases moved aside
    std::size_t pending = 0;
};

class Database {
  public:
    using Apply = std::function<Result<void>(Db&)>;
    using Done = std::function<void(const Result<void>&)>;

    // Never fails: when the database cannot be opened the store starts
    // unavailable and keeps trying. Opening happens on the calling thread.
    static std::shared_ptr<Database> open(Options options);
    // Commits what is queued (bounded by a few seconds) and stops the threads.
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Brings an owner's tables to the latest version now (blocking: for
    // start-up) and again whenever the database is rebuilt.
    Result<void> add_schema(Schema schema);

    // Queues a write; never blocks. `done` runs on the writer thread once
    // the write's transaction committed or failed (it must not block).
    // False when the write was dropped at once (queue full, stopping);
    // `done` is then called with the error before returning.
    bool post(Apply apply, Done done = {});
    // Queues a write and resumes the caller, on its executor, once committed.
    // The caller's loop must outlive the database: the writer thread may
    // still be inside its post to that loop after the caller has resumed.
    Task<Result<void>> write(Apply apply);

    // Runs a query on the reader thread's connection and resumes the caller
    // on its own executor with the answer.
    template <class T>
    Task<Result<T>> read(std::function<Result<T>(Db&)> query) {
        // One statement per step: g++ 12 destroys temporaries that share a
        // full expression with co_await twice.
        auto hop = read_on_reader<T>(this, std::move(query));
        Executor reader = reader_executor();
        auto spawned = asio::co_spawn(reader, std::move(hop), asio::use_awaitable);
        auto answer = co_await std::move(spawned);
        co_return std::move(*answer);
    }
    // The same on the calling thread (start-up, tests, benchmarks).
    template <class T>
    Result<T> read_now(const std::function<Result<T>(Db&)>& query) {
        std::optional<Result<T>> answer;
        with_reader([&](Db* db, const Error* error) {
            if (db)
                answer.emplace(query(*db));
            else
                answer.emplace(*error);
        });
        return std::move(*answer);
    }

    // Waits (at most `limit`) until every write queued before the call has
    // committed or failed. False on time-out.
    bool flush(std::chrono::milliseconds limit);
    Health health() const;
    const std::filesystem::path& file() const;
    // Counts the databases opened: a new value means rows read before (ids
    // among them) may be gone. Stable while a write runs.
    std::uint64_t epoch() const;

    struct Impl;
    explicit Database(std::unique_ptr<Impl> impl);

  private:
    template <class T>
    static Task<std::optional<Result<T>>> read_on_reader(Database* self,
                                                         std::function<Result<T>(Db&)> query) {
        co_return self->read_now<T>(query);
    }
    Executor reader_executor() const;
    void with_reader(const std::function<void(Db*, const Error*)>& body);

    std::unique_ptr<Impl> impl_;
};

}  // namespace vh::store
