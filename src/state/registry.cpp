/*
 * Keeps the name given to each physical unit in a map in memory and in a database table. The
 * constructor fills the map from the table and lays the pinned names over it; add() then changes
 * the map first and posts the same rows to the database. The flag lost_ joins the paths: while it
 * is set, add_rows() posts nothing, and keep_stored() replaces the table with the whole map once
 * the database is available.
 */
#include "state/registry.hpp"

#include "logging/logging.hpp"
#include "store/store.hpp"

namespace vh {
namespace {

// The table holds one name per unit (the primary key) and one unit per name (UNIQUE), so a write
// can clash on either; insert() deals with both.
const store::Schema kSchema{
    "unit_names",
    {"CREATE TABLE unit_names(host TEXT NOT NULL, port INTEGER NOT NULL, unit TEXT NOT NULL, "
     "name TEXT NOT NULL UNIQUE, PRIMARY KEY(host, port, unit)) WITHOUT ROWID"}};

std::string describe(const Error& e) {
    return e.cause ? e.message + ": " + *e.cause : e.message;
}

// An error at any row discards what was read so far: the caller gets the whole book or none of it.
Result<NameBook> read_book(store::Db& db) {
    auto st = db.prepare("SELECT host, port, unit, name FROM unit_names");
    if (!st) return st.take_error();
    NameBook book;
    for (;;) {
        auto row = st->step();
        if (!row) return row.take_error();
        if (!*row) break;
        const auto port = st->int64(1);
        // The cast below would wrap a port out of range: 69029 would become 3493 and the row would
        // pass for another unit's.
        if (port < 0 || port > 65535) continue;
        book.emplace(UnitKey{st->text(0), static_cast<std::uint16_t>(port), st->text(2)},
                     st->text(3));
    }
    return book;
}

Result<void> insert(store::Db& db, const UnitKey& key, const std::string& name) {
    // A name given to another unit before is that unit's no more (a pinned
    // name took it).
    auto drop = db.prepare("DELETE FROM unit_names WHERE name = ?1");
    if (!drop) return drop.take_error();
    drop->bind(1, name);
    if (auto r = drop->run(); !r) return r;
    // The upsert settles only a clash on host, port and unit; a clash on the name would still fail
    // it, hence the delete first. When 'ups1' moves from unit A to unit B, A's row goes, and B's
    // is added or renamed.
    auto st = db.prepare(
        "INSERT INTO unit_names(host, port, unit, name) VALUES(?1, ?2, ?3, ?4) "
        "ON CONFLICT(host, port, unit) DO UPDATE SET name = excluded.name");
    if (!st) return st.take_error();
    st->bind(1, key.host)
        .bind(2, static_cast<std::int64_t>(key.port))
        .bind(3, key.unit)
        .bind(4, name);
    return st->run();
}

}  // namespace

NameRegistry::NameRegistry(std::shared_ptr<store::Database> db,
                           const std::vector<NutServerSettings>& servers)
    : db_(std::move(db)) {
    auto& log = log::state();
    if (db_) {
        const auto health = db_->health();
        // Taken before the read, so that a later rebuild shows in keep_stored() as a changed
        // count.
        rebuilds_seen_ = health.rebuilds;
        if (auto r = db_->add_schema(kSchema); !r)
            log.error("Unit names cannot be kept: {}", describe(r.error()));
        auto stored = db_->read_now<NameBook>(read_book);
        if (stored) {
            book_ = std::move(stored).value();
            if (health.rebuilds > 0)
                log.warn(
                    "The names given to units were lost with the unreadable database; units are "
                    "named afresh, in configuration order");
            else if (!book_.empty())
                log.info("{} unit names kept from earlier runs", book_.size());
        } else {
            // This also holds back the pinned names below: they reach the table with the whole
            // book.
            lost_->store(true);
            reported_unavailable_ = true;
            log.warn(
                "The names given to units cannot be read ({}); units are named afresh, in "
                "configuration order, and the names are written once the database can take them",
                describe(stored.error()));
        }
    }
    const auto pinned = apply_pins(book_, servers);
    for (const auto& change : pinned) {
        if (change.was)
            log.info("UPS {} is named '{}' (pinned; it was '{}')", vh::describe(change.unit),
                     change.name, *change.was);
        else
            log.info("UPS {} is named '{}' (pinned)", vh::describe(change.unit), change.name);
        if (change.displaced)
            log.warn("UPS {} loses its name '{}' to a pinned name; it is named again when listed",
                     vh::describe(*change.displaced), change.name);
    }
    // A displaced unit needs no row here, as insert() deletes the row that held the name.
    if (!pinned.empty() && !lost_->load()) {
        std::vector<std::pair<UnitKey, std::string>> rows;
        for (const auto& change : pinned) rows.emplace_back(change.unit, change.name);
        add_rows(rows);
    }
}

void NameRegistry::add(const std::vector<std::pair<UnitKey, std::string>>& named) {
    if (named.empty()) return;
    for (const auto& [key, name] : named) book_.insert_or_assign(key, name);
    add_rows(named);
}

void NameRegistry::add_rows(const std::vector<std::pair<UnitKey, std::string>>& rows) {
    if (!db_) return;
    // A write that cannot go in now marks the book lost: keep_stored writes
    // it whole later.
    if (lost_->load()) return;
    db_->post(
        [rows](store::Db& db) -> Result<void> {
            for (const auto& [key, name] : rows)
                if (auto r = insert(db, key, name); !r) return r;
            return {};
        },
        [lost = lost_](const Result<void>& r) {
            // The callback shares ownership of the flag, so it can set it even after the registry
            // is gone.
            if (!r) lost->store(true);
        });
}

void NameRegistry::keep_stored() {
    if (!db_) return;
    const auto health = db_->health();
    if (health.rebuilds != rebuilds_seen_) {
        rebuilds_seen_ = health.rebuilds;
        lost_->store(true);
    }
    if (!lost_->load()) return;
    if (!health.available) {
        if (!reported_unavailable_)
            log::state().warn(
                "The names given to units are not kept while the database is not open; they are "
                "written once it is");
        reported_unavailable_ = true;
        return;
    }
    // Cleared before the post, since clearing it afterwards could wipe out a failure the callback
    // had just reported. Names added from here on are posted as rows of their own; the copy of the
    // book taken below lacks them.
    lost_->store(false);
    reported_unavailable_ = false;
    db_->post(
        [book = book_](store::Db& db) -> Result<void> {
            if (auto r = db.exec("DELETE FROM unit_names"); !r) return r;
            for (const auto& [key, name] : book)
                if (auto r = insert(db, key, name); !r) return r;
            return {};
        },
        [lost = lost_](const Result<void>& r) {
            if (!r)
                lost->store(true);
            else
                log::state().info("The names given to units are stored again");
        });
}

}  // namespace vh
