#pragma once
// The thin layer over SQLite's C interface that an owner's read and write
// jobs use: one connection (Db), its cached prepared statements,
// transactions, and SQLite's result codes as typed errors (StoreErrc).
// Included through store.hpp; Database (store.hpp) runs the jobs.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vh::store {

enum class StoreErrc {
    unavailable = 1,  // no database open (directory not writable, being rebuilt)
    busy,             // locked by another process for longer than the busy timeout
    full,             // disk or quota full
    io,               // the system reported an I/O error
    corrupt,          // the file is not a database or is damaged
    read_only,        // the file or its directory cannot be written
    constraint,       // a UNIQUE, NOT NULL, ... constraint refused the row
    schema,           // an owner's tables are newer than this program knows
    queue_full,       // too many writes waiting; this one was dropped
    stopped,          // the store is shutting down
    other,
};
const std::error_category& store_category();
inline std::error_code make_error_code(StoreErrc e) {
    return {static_cast<int>(e), store_category()};
}
// The store's code for an SQLite result code (primary or extended).
StoreErrc classify(int sqlite_code);

// A prepared statement, borrowed from the connection's cache: on
// destruction it is reset and its bindings cleared. Indexes are 1-based for
// bind (as in SQL's ?1) and 0-based for columns.
class Statement {
  public:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) {
        return bind(index, std::string_view(text));
    }
    Statement& bind_null(int index);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind_null(index);
    }

    // True: a row is ready to read; false: the statement is done.
    Result<bool> step();
    // Steps to the end (statements that return no rows).
    Result<void> run();
    // Ready to run again with new bindings.
    void reset();

    bool is_null(int column) const;
    std::int64_t int64(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    std::optional<double> optional_real(int column) const;
    std::optional<std::int64_t> optional_int64(int column) const;
    std::optional<std::string> optional_text(int column) const;

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// One SQLite connection, used by one thread at a time. Statements are
// prepared once and kept.
class Db {
  public:
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();

    // Opens (creating when `create`) the file; read-only when `read_only`.
    static Result<std::unique_ptr<Db>> open(const std::filesystem::path& file, bool read_only);

    Result<Statement> prepare(std::string_view sql);
    // Runs one or more statements that return no rows.
    Result<void> exec(std::string_view sql);
    // The first column of the first row as an integer (PRAGMAs, counts).
    Result<std::int64_t> query_int(std::string_view sql);

    std::int64_t last_insert_rowid() const;
    std::int64_t changes() const;
    // An error from the connection's latest failure, with `what` in front.
    Error error(int code, std::string_view what) const;
    sqlite3* handle() const { return db_; }

  private:
    explicit Db(sqlite3* db);
    struct Cache;
    sqlite3* db_;
    std::unique_ptr<Cache> cache_;
};

// BEGIN on construction, ROLLBACK on destruction unless committed.
class Transaction {
  public:
    // `immediate`: take the write lock at once (BEGIN IMMEDIATE).
    explicit Transaction(Db& db, bool immediate = false);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    const Result<void>& begun() const { return begun_; }
    Result<void> commit();

  private:
    Db& db_;
    Result<void> begun_;
    bool open_ = false;
};

}  // namespace vh::store

template <>
struct std::is_error_code_enum<vh::store::StoreErrc> : std::true_type {};
