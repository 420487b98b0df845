// The name registry: names given to units outlive the process, pinned names
// are kept as given, and an unreadable database costs the names, not the
// service.
#include "state/registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "store/store.hpp"
#include "support/temp_dir.hpp"

using namespace vh;
using namespace std::chrono_literals;

namespace {

// Most tests give names to units through a NameRegistry in an inner scope, flush, and let registry
// and database go out of scope, which stands for the end of a process. The same directory is then
// opened again and the book read back, so what is compared comes from disk and not from memory.
// The flush belongs before the end of the scope because writes are queued and committed at
// intervals, kept short here.
std::shared_ptr<store::Database> open_db(const std::filesystem::path& dir) {
    store::Options o;
    o.dir = dir;
    o.commit_interval = 10ms;
    return store::Database::open(o);
}

// `names` maps a unit's name on its server to the name pinned for it; left empty, the server has
// no pins.
NutServerSettings server(std::string host, std::uint16_t port,
                         std::map<std::string, std::string> names = {}) {
    NutServerSettings s;
    s.host = std::move(host);
    s.port = port;
    s.names = std::move(names);
    return s;
}

// The book a new process reads from `dir`.
NameBook book_in(const std::filesystem::path& dir, const std::vector<NutServerSettings>& servers) {
    auto db = open_db(dir);
    // Not a pure read: building the registry applies the pins in `servers` and stores the result,
    // so a call with pins changes what the next call finds.
    return NameRegistry(db, servers).book();
}

}  // namespace

TEST(NameRegistry, NamesOutliveTheProcess) {
    test::TempDir dir("vh-registry-test");
    const std::vector<NutServerSettings> servers{server("a", 1), server("b", 2)};
    const UnitKey a1{"a", 1, "ups1"}, b1{"b", 2, "ups1"};
    {
        auto db = open_db(dir.path());
        NameRegistry registry(db, servers);
        EXPECT_TRUE(registry.book().empty());
        registry.add({{a1, "ups1"}, {b1, "ups1-b-2"}});
        registry.keep_stored();  // nothing lost: writes nothing more
        ASSERT_TRUE(db->flush(5s));
    }
    EXPECT_EQ(book_in(dir.path(), servers), (NameBook{{a1, "ups1"}, {b1, "ups1-b-2"}}));
}

TEST(NameRegistry, PinnedNamesAreKeptAndTakeTheNameFromAnotherUnit) {
    test::TempDir dir("vh-registry-test");
    const UnitKey a1{"a", 1, "ups1"}, b1{"b", 2, "ups1"};
    {
        auto db = open_db(dir.path());
        NameRegistry registry(db, {server("a", 1), server("b", 2)});
        registry.add({{a1, "ups1"}, {b1, "ups1-b-2"}});
        ASSERT_TRUE(db->flush(5s));
    }
    // b's unit pinned to "ups1": a's unit loses it, in the file too.
    const std::vector<NutServerSettings> pinned{server("a", 1), server("b", 2, {{"ups1", "ups1"}})};
    // Before this the book holds ups1 for a1 and ups1-b-2 for b1. A name belongs to one unit at a
    // time, so the pin moves ups1 to b1, and a1 is left without an entry until it is named again.
    EXPECT_EQ(book_in(dir.path(), pinned), (NameBook{{b1, "ups1"}}));
    // The pin removed again: b's unit keeps the name it was given.
    EXPECT_EQ(book_in(dir.path(), {server("a", 1), server("b", 2)}), (NameBook{{b1, "ups1"}}));
}

TEST(NameRegistry, AnUnreadableDatabaseStartsAnEmptyBookThatIsKeptAgain) {
    test::TempDir dir("vh-registry-test");
    const std::vector<NutServerSettings> servers{server("a", 1)};
    const UnitKey a1{"a", 1, "ups1"};
    {
        auto db = open_db(dir.path());
        NameRegistry registry(db, servers);
        registry.add({{a1, "ups1"}});
        ASSERT_TRUE(db->flush(5s));
    }
    {
        // The stream is closed at the end of the block, so the garbage is in the file before the
        // database is opened.
        std::ofstream garbage(dir.path() / "volthaven.db", std::ios::trunc | std::ios::binary);
        garbage << std::string(8192, 'x');
    }
    // A leftover write-ahead log could still hold committed pages of the old database. Removing it
    // leaves only the garbage to be read, and it is no error if the log does not exist.
    std::filesystem::remove(dir.path() / "volthaven.db-wal");
    {
        auto db = open_db(dir.path());
        NameRegistry registry(db, servers);
        EXPECT_EQ(db->health().rebuilds, 1u);
        EXPECT_TRUE(registry.book().empty());
        // A different name from the first one, so the final comparison can tell an entry in the
        // new database from one that survived the old.
        registry.add({{a1, "other"}});
        ASSERT_TRUE(db->flush(5s));
    }
    EXPECT_EQ(book_in(dir.path(), servers), (NameBook{{a1, "other"}}));
}

TEST(NameRegistry, NamesGivenWhileTheDatabaseIsNotOpenAreWrittenOnceItIs) {
    test::TempDir parent("vh-registry-test");
    const auto dir = parent.path() / "state";
    { std::ofstream blocker(dir); }  // a file where the directory should be
    const std::vector<NutServerSettings> servers{server("a", 1)};
    const UnitKey a1{"a", 1, "ups1"};
    {
        store::Options o;
        o.dir = dir;
        o.commit_interval = 10ms;
        // The store retries on its own, and a short interval lets it open soon after the blocking
        // file is gone.
        o.reopen_interval = 20ms;
        auto db = store::Database::open(o);
        ASSERT_FALSE(db->health().available);
        NameRegistry registry(db, servers);
        registry.add({{a1, "ups1"}});
        registry.keep_stored();  // still not open: reported, kept in memory
        EXPECT_EQ(registry.book(), (NameBook{{a1, "ups1"}}));
        std::filesystem::remove(dir);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!db->health().available) {
            // Inside the loop this ends the test at the deadline, so a store that never opens
            // cannot hang the run.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the database never opened";
            std::this_thread::sleep_for(10ms);
        }
        // With the database open, this call hands over the names that could not be stored before;
        // the flush then makes sure they are committed before the scope closes.
        registry.keep_stored();
        ASSERT_TRUE(db->flush(5s));
    }
    EXPECT_EQ(book_in(dir, servers), (NameBook{{a1, "ups1"}}));
}
