// The thin layer over SQLite's C interface: connections, cached prepared
// statements, transactions, and SQLite's result codes as typed errors.
#include "store/db.hpp"

#include <sqlite3.h>

#include <unordered_map>

namespace vh::store {
namespace {

// The switch has no default, so a number that matches no enumerator, such as 0, drops through to
// the last return.
class StoreCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "store"; }
    std::string message(int code) const override {
        switch (static_cast<StoreErrc>(code)) {
            case StoreErrc::unavailable:
                return "no database open";
            case StoreErrc::busy:
                return "database locked";
            case StoreErrc::full:
                return "disk full";
            case StoreErrc::io:
                return "I/O error";
            case StoreErrc::corrupt:
                return "database unreadable";
            case StoreErrc::read_only:
                return "database not writable";
            case StoreErrc::constraint:
                return "constraint failed";
            case StoreErrc::schema:
                return "schema newer than this program";
            case StoreErrc::queue_full:
                return "too many writes waiting";
            case StoreErrc::stopped:
                return "store stopped";
            case StoreErrc::other:
                return "database error";
        }
        return "unknown store error";
    }
};

}  // namespace

// Error categories are compared by address, so the whole process must share this one object. The
// function-local static is built on first use, and the language makes that thread-safe.
const std::error_category& store_category() {
    static const StoreCategory category;
    return category;
}

StoreErrc classify(int code) {
    // An extended SQLite code keeps its primary code in the low byte: SQLITE_IOERR_READ is 266, or
    // 0x10a, and masks to 10, SQLITE_IOERR. Without the mask, extended codes would all end in the
    // default case.
    switch (code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return StoreErrc::busy;
        case SQLITE_FULL:
            return StoreErrc::full;
        case SQLITE_IOERR:
            return StoreErrc::io;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return StoreErrc::corrupt;
        // CANTOPEN is grouped here too, so a failed open of a missing file in read-only mode is
        // reported as read_only.
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return StoreErrc::read_only;
        case SQLITE_CONSTRAINT:
            return StoreErrc::constraint;
        default:
            return StoreErrc::other;
    }
}

// The cache owns the sqlite3_stmt, so it is rewound here and not finalized. A moved-from Statement
// holds null and leaves it alone.
Statement::~Statement() {
    if (stmt_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

Statement& Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::bind(int index, double value) {
    sqlite3_bind_double(stmt_, index, value);
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may die before
    // step(). The explicit length means it needs no terminating NUL.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind_null(int index) {
    sqlite3_bind_null(stmt_, index);
    return *this;
}

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The extended code is the statement's own; the connection's message.
    const char* sql = sqlite3_sql(stmt_);
    // sqlite3_errmsg describes the connection's latest call, so the error is built before the
    // reset makes another one.
    Error e = make_error(classify(rc), sqlite3_errmsg(db_), sql ? sql : "");
    sqlite3_reset(stmt_);
    return e;
}

// Rows are stepped over and discarded. On failure step() has already reset the statement, so only
// the normal exit does it here.
Result<void> Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) return r.take_error();
        if (!*r) break;
    }
    // This rewinds but keeps the bindings; they last until reset() or the destructor clears them.
    sqlite3_reset(stmt_);
    return {};
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // sqlite3_reset alone would keep the old values. Once cleared, a parameter not bound again
    // reads as NULL.
    sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

double Statement::real(int column) const {
    return sqlite3_column_double(stmt_, column);
}

std::string Statement::text(int column) const {
    const auto* p = sqlite3_column_text(stmt_, column);
    // The length is asked for after the text, because sqlite3_column_text may convert the value
    // and so change its size. Using it keeps embedded NULs. A NULL column gives an empty string;
    // optional_text tells the two apart.
    const int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
             : std::string();
}

std::optional<double> Statement::optional_real(int column) const {
    // SQLite converts NULL to 0.0, so the type is tested before the value is read.
    if (is_null(column)) return std::nullopt;
    return real(column);
}

std::optional<std::int64_t> Statement::optional_int64(int column) const {
    if (is_null(column)) return std::nullopt;
    return int64(column);
}

std::optional<std::string> Statement::optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
}

// Owns each compiled statement, keyed by its exact SQL text. Entries stay until the connection
// closes, so text with values pasted in would add one entry per value; bind them instead.
struct Db::Cache {
    std::unordered_map<std::string, sqlite3_stmt*> statements;
    ~Cache() {
        for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
    }
};

Db::Db(sqlite3* db) : db_(db), cache_(std::make_unique<Cache>()) {}

Db::~Db() {
    // Members are destroyed after this body, so the cache is emptied by hand to finalize the
    // statements before the connection closes.
    cache_.reset();
    sqlite3_close_v2(db_);
}

Result<std::unique_ptr<Db>> Db::open(const std::filesystem::path& file, bool read_only) {
    sqlite3* handle = nullptr;
    // Read-only mode never creates the file. NOMUTEX applies to both modes: SQLite does not lock
    // the connection itself, so callers must keep to one thread at a time.
    const int flags =
        (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
        SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(file.c_str(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error e = make_error(classify(rc), "Cannot open " + file.string(),
                             handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
        // SQLite usually hands back a handle even when opening fails. It carries the message, so
        // it is closed only after the error is built; closing null does nothing.
        sqlite3_close_v2(handle);
        return e;
    }
    sqlite3_extended_result_codes(handle, 1);
    return std::unique_ptr<Db>(new Db(handle));
}

Error Db::error(int code, std::string_view what) const {
    return make_error(classify(code), std::string(what), sqlite3_errmsg(db_));
}

// Equal SQL text yields the same sqlite3_stmt, so an earlier Statement for that text must be gone
// before it is prepared again. Only the first statement in the text is compiled; exec() takes
// several.
Result<Statement> Db::prepare(std::string_view sql) {
    auto& statements = cache_->statements;
    auto it = statements.find(std::string(sql));
    if (it == statements.end()) {
        sqlite3_stmt* stmt = nullptr;
        const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                          SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK) return error(rc, "Cannot prepare " + std::string(sql));
        // Stored only after success, so text that failed to compile is tried afresh next time.
        it = statements.emplace(std::string(sql), stmt).first;
    }
    return Statement(db_, it->second);
}

Result<void> Db::exec(std::string_view sql) {
    char* message = nullptr;
    // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
    const std::string text(sql);
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        Error e =
            make_error(classify(rc), "SQL failed: " + text, message ? message : sqlite3_errstr(rc));
        // SQLite allocated the message, so it is freed with sqlite3_free, after the error has used
        // it.
        sqlite3_free(message);
        return e;
    }
    return {};
}

Result<std::int64_t> Db::query_int(std::string_view sql) {
    auto st = prepare(sql);
    if (!st) return st.take_error();
    auto row = st->step();
    if (!row) return row.take_error();
    // A query without rows is an error, while a NULL in the first column reads as 0.
    if (!*row) return make_error(StoreErrc::other, "No row from " + std::string(sql));
    return st->int64(0);
}

std::int64_t Db::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

std::int64_t Db::changes() const {
    return sqlite3_changes64(db_);
}

Transaction::Transaction(Db& db, bool immediate)
    : db_(db), begun_(db.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN")) {
    // A BEGIN that fails, for instance inside another transaction, leaves open_ false, so the
    // destructor does not roll back a transaction that is not its own. Callers learn of it from
    // begun().
    open_ = begun_.ok();
}

Transaction::~Transaction() {
    // A destructor has no way to report failure. SQLite may also have rolled back by itself after
    // a serious error, and then this ROLLBACK merely fails.
    if (open_) (void)db_.exec("ROLLBACK");
}

Result<void> Transaction::commit() {
    if (!open_) return make_error(StoreErrc::other, "No transaction to commit");
    auto r = db_.exec("COMMIT");
    // A COMMIT that fails, say because the database is busy, keeps open_ true: the caller may try
    // again, and otherwise the destructor rolls back.
    if (r) open_ = false;
    return r;
}

}  // namespace vh::store
