// The embedded database: owners' schemas migrate step by step, queued writes
// commit together without one failure undoing the others, an unreadable file
// is moved aside and replaced, and a place that cannot be written leaves the
// store unavailable (never failing the caller) until it can be opened again.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "store/store.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

using namespace vh;
using namespace vh::store;
using namespace std::chrono_literals;

namespace {

Options options_for(const std::filesystem::path& dir) {
    Options o;
    o.dir = dir;
    o.commit_interval = 20ms;
    o.reopen_interval = 50ms;
    return o;
}

Result<void> insert_note(Db& db, std::int64_t id, std::string_view text) {
    auto st = db.prepare("INSERT INTO notes(id, text) VALUES(?1, ?2)");
    if (!st) return st.take_error();
    st->bind(1, id).bind(2, text);
    return st->run();
}

Result<std::vector<std::string>> all_notes(Db& db) {
    auto st = db.prepare("SELECT text FROM notes ORDER BY id");
    if (!st) return st.take_error();
    std::vector<std::string> out;
    for (;;) {
        auto row = st->step();
        if (!row) return row.take_error();
        if (!*row) break;
        out.push_back(st->text(0));
    }
    return out;
}

std::int64_t version_of(Database& db, const std::string& owner) {
    auto v = db.read_now<std::int64_t>([&](Db& sql) -> Result<std::int64_t> {
        auto st = sql.prepare("SELECT version FROM schema_versions WHERE owner = ?1");
        if (!st) return st.take_error();
        st->bind(1, owner);
        auto row = st->step();
        if (!row) return row.take_error();
        return *row ? st->int64(0) : 0;
    });
    EXPECT_TRUE(v) << v.error().message;
    return v ? *v : -1;
}

const Schema kNotesV1{"notes", {"CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT NOT NULL)"}};

}  // namespace

TEST(Database, SchemasMigrateStepByStepAndPerOwner) {
    test::TempDir dir("vh-store-test");
    {
        auto db = Database::open(options_for(dir.path()));
        ASSERT_TRUE(db->health().available);
        ASSERT_TRUE(db->add_schema(kNotesV1));
        ASSERT_TRUE(db->add_schema({"other", {"CREATE TABLE other(x)"}}));
        EXPECT_EQ(version_of(*db, "notes"), 1);
        // Adding the same schema again changes nothing.
        ASSERT_TRUE(db->add_schema(kNotesV1));
        EXPECT_EQ(version_of(*db, "notes"), 1);
    }
    {
        // A later program adds a step: only the new step runs.
        auto db = Database::open(options_for(dir.path()));
        Schema v2 = kNotesV1;
        v2.steps.push_back("ALTER TABLE notes ADD COLUMN extra TEXT");
        ASSERT_TRUE(db->add_schema(v2));
        EXPECT_EQ(version_of(*db, "notes"), 2);
        EXPECT_EQ(version_of(*db, "other"), 1);  // not registered by this run: left alone
    }
    {
        // An older program meets the newer tables: refused, typed, not fatal.
        auto db = Database::open(options_for(dir.path()));
        auto r = db->add_schema(kNotesV1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, StoreErrc::schema);
        EXPECT_EQ(version_of(*db, "notes"), 2);
        EXPECT_TRUE(db->add_schema({"third", {"CREATE TABLE third(y)"}}));
    }
}

TEST(Database, QueuedWritesCommitTogetherAndAFailingOneUndoesOnlyItself) {
    test::TempDir dir("vh-store-test");
    auto db = Database::open(options_for(dir.path()));
    ASSERT_TRUE(db->add_schema(kNotesV1));
    const auto commits_before = db->health().commits;

    std::vector<std::promise<Result<void>>> answers(4);
    const std::pair<std::int64_t, const char*> rows[] = {{1, "a"}, {2, "b"}, {1, "dup"}, {3, "c"}};
    for (std::size_t i = 0; i < 4; ++i) {
        // Not a structured binding: clang 14 cannot capture one.
        const std::int64_t id = rows[i].first;
        const char* text = rows[i].second;
        EXPECT_TRUE(db->post([id, text](Db& sql) { return insert_note(sql, id, text); },
                             [&answers, i](const Result<void>& r) { answers[i].set_value(r); }));
    }
    ASSERT_TRUE(db->flush(10s));
    std::vector<Result<void>> got;
    for (auto& a : answers) got.push_back(a.get_future().get());
    EXPECT_TRUE(got[0] && got[1] && got[3]);
    ASSERT_FALSE(got[2]);
    EXPECT_EQ(got[2].error().code, StoreErrc::constraint);

    auto notes = db->read_now<std::vector<std::string>>(all_notes);
    ASSERT_TRUE(notes) << notes.error().message;
    EXPECT_EQ(*notes, (std::vector<std::string>{"a", "b", "c"}));
    const auto h = db->health();
    // Posted within one commit interval: one transaction, not four.
    EXPECT_LT(h.commits - commits_before, 4u);
    EXPECT_EQ(h.write_errors, 1u);
    EXPECT_TRUE(h.last_write.has_value());
    EXPECT_GT(h.size_bytes, 0u);
}

TEST(Database, WriteAndReadResumeTheCallerOnItsLoop) {
    test::TempDir dir("vh-store-test");
    // Before the database: the writer thread may still be inside its post to
    // this loop when the caller has already resumed and finished, so the loop
    // must outlive the writer (the database joins it when destroyed).
    boost::asio::io_context io;
    auto db = Database::open(options_for(dir.path()));
    ASSERT_TRUE(db->add_schema(kNotesV1));
    const auto caller = std::this_thread::get_id();
    auto result = test::run_task(io, [&]() -> Task<std::vector<std::string>> {
        // Named, not temporaries: g++ 12 destroys a temporary that shares a
        // full expression with co_await twice.
        Database::Apply seven = [](Db& sql) { return insert_note(sql, 7, "seven"); };
        Database::Apply again = [](Db& sql) { return insert_note(sql, 7, "again"); };
        std::function<Result<std::vector<std::string>>(Db&)> read_all = all_notes;
        auto w = co_await db->write(std::move(seven));
        EXPECT_TRUE(w);
        EXPECT_EQ(std::this_thread::get_id(), caller);
        auto dup = co_await db->write(std::move(again));
        EXPECT_FALSE(dup);
        auto notes = co_await db->read<std::vector<std::string>>(std::move(read_all));
        EXPECT_EQ(std::this_thread::get_id(), caller);
        co_return notes ? *notes : std::vector<std::string>{"read failed"};
    }());
    EXPECT_EQ(result, std::vector<std::string>{"seven"});
}

TEST(Database, UnreadableFileIsMovedAsideAndReplaced) {
    test::TempDir dir("vh-store-test");
    {
        std::ofstream garbage(dir.path() / "volthaven.db", std::ios::binary);
        garbage << std::string(8192, '\x5a');
    }
    auto db = Database::open(options_for(dir.path()));
    const auto h = db->health();
    EXPECT_TRUE(h.available);
    EXPECT_EQ(h.rebuilds, 1u);
    ASSERT_TRUE(db->add_schema(kNotesV1));
    bool kept = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        kept = kept || entry.path().filename().string().starts_with("volthaven.db.unreadable-");
    EXPECT_TRUE(kept) << "the unreadable file is kept beside the new one";
}

TEST(Database, UnwritablePlaceLeavesTheStoreUnavailableUntilItCanOpen) {
    test::TempDir dir("vh-store-test");
    // A directory cannot be made below a plain file, whoever runs the test.
    const auto blocker = dir.path() / "blocker";
    { std::ofstream(blocker) << "x"; }
    auto db = Database::open(options_for(blocker / "state"));
    EXPECT_FALSE(db->health().available);
    auto schema = db->add_schema(kNotesV1);
    ASSERT_FALSE(schema);
    EXPECT_EQ(schema.error().code, StoreErrc::unavailable);

    std::optional<Result<void>> answer;
    EXPECT_FALSE(db->post([](Db& sql) { return insert_note(sql, 1, "x"); },
                          [&](const Result<void>& r) { answer = r; }));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error().code, StoreErrc::unavailable);
    auto read = db->read_now<std::vector<std::string>>(all_notes);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, StoreErrc::unavailable);
    EXPECT_GE(db->health().dropped, 1u);

    // Once the place can be written, the store opens on its own and the
    // schema registered meanwhile is there.
    std::filesystem::remove(blocker);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!db->health().available && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(db->health().available);
    EXPECT_EQ(version_of(*db, "notes"), 1);
    EXPECT_TRUE(db->post([](Db& sql) { return insert_note(sql, 1, "x"); }));
    ASSERT_TRUE(db->flush(10s));
    auto notes = db->read_now<std::vector<std::string>>(all_notes);
    ASSERT_TRUE(notes);
    EXPECT_EQ(*notes, std::vector<std::string>{"x"});
}
