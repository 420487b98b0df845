/*
 * Runs the daily file sink against temporary directories and checks the files it leaves behind:
 * their names, their lines and the order of those lines. Most tests freeze the sink's clock and
 * give each message its own time, so day changes, full queues and a blocked writer can be produced
 * on demand. Lines are written by a writer behind a queue, so a test calls flush, stop or the
 * destructor before it reads a file. Tests that need a stuck writer block it in the on_wake hook
 * through a promise, and release it before they expect output.
 */
#include "logging/daily_file_sink.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "test_support.hpp"

using namespace vh::log;
using namespace vh::log::testing;
using namespace std::chrono;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// The tests with fixed times count from this midnight in UTC, and the file names they expect
// follow from it: kDay + 23h belongs to app.log.2026-12-14 and kDay + 24h + 1s to
// app.log.2026-12-15.
constexpr sys_days kDay = 2026y / December / 14;

// The returned log_msg only refers to `text` and does not copy it, so the characters must live
// until log() has returned. A temporary's c_str() is fine when the whole call is one expression.
spdlog::details::log_msg message(system_clock::time_point at, const char* text,
                                 spdlog::level::level_enum level = spdlog::level::info) {
    return spdlog::details::log_msg(at, spdlog::source_loc{}, "test", level, text);
}

// The clock stands still at `t`, so when a sink opened with it moves to another day's file, the
// time carried by a message caused the move.
DailyFileOptions at_time(system_clock::time_point t) {
    DailyFileOptions o;
    o.clock = [t] { return t; };
    return o;
}

// A fatal ASSERT cannot be used in a function that returns a value, so a failed open is recorded
// here and null is returned. Callers follow with ASSERT_TRUE(sink) to stop before using it.
std::shared_ptr<DailyFileSink> open_ok(const fs::path& dir, const std::string& base,
                                       DailyFileOptions options) {
    auto r = DailyFileSink::open(dir, base, std::move(options));
    if (!r) ADD_FAILURE() << r.error().message;
    return r ? r.value() : nullptr;
}

}  // namespace

TEST(DailyFileName, YearMonthDayPadded) {
    struct Row {
        sys_days day;
        const char* want;
    } rows[] = {
        {2026y / December / 14, "volthaven.log.2026-12-14"},
        {2027y / January / 5, "volthaven.log.2027-01-05"},
        {2024y / February / 29, "volthaven.log.2024-02-29"},
    };
    for (const auto& r : rows) EXPECT_EQ(daily_file_name("volthaven.log", r.day), r.want);
}

TEST(DailyFileSink, UsesTheUtcDateAndUtcTimestamps) {
    // Fourteen hours ahead of UTC: a local-time slip shows up as the next day.
    struct ResetTz {
        // Declared ahead of the ScopedEnv so that it is destroyed after it: the C library rereads
        // TZ once the override has ended, and later tests do not run in the zone set here.
        ~ResetTz() { ::tzset(); }
    } reset_tz;
    // POSIX offsets count westwards, so -14 means UTC+14. Noon UTC on the 14th is then 02:00 on
    // the 15th in local time, which is why a file for the 15th must not exist at the end.
    ScopedEnv tz("TZ", "XYZ-14");
    ::tzset();
    TempDir tmp;
    const auto noon = kDay + 12h;
    auto sink = open_ok(tmp.path(), "app.log", at_time(noon));
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->current_path(), tmp.path() / "app.log.2026-12-14");
    sink->log(message(noon + 1500ms, "at noon", spdlog::level::warn));
    sink->stop();
    EXPECT_EQ(read_file(tmp.path() / "app.log.2026-12-14"),
              "2026-12-14T12:00:01.500000Z  warn test: at noon\n");
    EXPECT_FALSE(fs::exists(tmp.path() / "app.log.2026-12-15"));
}

TEST(DailyFileSink, SwitchesFileAtFirstLineAfterMidnight) {
    TempDir tmp;
    // One second before midnight: +500ms is still the 14th, while +1250ms is 00:00:00.250 on the
    // 15th, the stamp expected in the second file.
    const auto before = kDay + 23h + 59min + 59s;
    auto sink = open_ok(tmp.path(), "app.log", at_time(before));
    ASSERT_TRUE(sink);

    sink->log(message(before + 500ms, "last of the day"));
    sink->flush();
    const auto first = tmp.path() / "app.log.2026-12-14";
    const auto second = tmp.path() / "app.log.2026-12-15";
    EXPECT_EQ(read_lines(first).size(), 1u);
    EXPECT_FALSE(fs::exists(second));

    sink->log(message(before + 1250ms, "first of the next"));
    // Raised just before midnight but queued after the switch: no going back.
    sink->log(message(before + 900ms, "straggler"));
    sink->flush();
    EXPECT_EQ(sink->current_path(), second);
    sink->stop();

    auto old_lines = read_lines(first);
    ASSERT_EQ(old_lines.size(), 1u);
    EXPECT_THAT(old_lines[0], HasSubstr("last of the day"));
    auto new_lines = read_lines(second);
    ASSERT_EQ(new_lines.size(), 2u);
    EXPECT_THAT(new_lines[0],
                HasSubstr("2026-12-15T00:00:00.250000Z  info test: first of the next"));
    EXPECT_THAT(new_lines[1], HasSubstr("straggler"));
}

TEST(DailyFileSink, KeepsTheOldFileWhenTheNewDayCannotBeOpened) {
    TempDir tmp;
    // A directory where the next day's file should go.
    fs::create_directory(tmp.path() / "app.log.2026-12-15");
    auto sink = open_ok(tmp.path(), "app.log", at_time(kDay + 23h));
    ASSERT_TRUE(sink);

    ::testing::internal::CaptureStderr();
    sink->log(message(kDay + 23h, "one"));
    sink->log(message(kDay + 24h + 1s, "two"));
    sink->log(message(kDay + 24h + 2s, "three"));
    sink->flush();
    // Capture ends only after the flush, when all three lines have been handled; ending it earlier
    // could miss the notice or a repeat of it.
    const auto err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(sink->current_path(), tmp.path() / "app.log.2026-12-14");
    const auto marker = std::string("app.log.2026-12-15");
    EXPECT_THAT(err, HasSubstr(marker));
    // The first and the last occurrence coincide only if the name appears once; the HasSubstr
    // check above rules out both being npos.
    EXPECT_EQ(err.find(marker), err.rfind(marker)) << "expected one notice, got:\n" << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    // The day after, a new file is tried again.
    sink->log(message(kDay + 48h + 1s, "four"));
    sink->stop();
    auto kept = read_lines(tmp.path() / "app.log.2026-12-14");
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_THAT(kept[2], HasSubstr("three"));
    auto later = read_lines(tmp.path() / "app.log.2026-12-16");
    ASSERT_EQ(later.size(), 1u);
    EXPECT_THAT(later[0], HasSubstr("four"));
}

TEST(DailyFileSink, DropsNewLinesWhenTheQueueIsFull) {
    TempDir tmp;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    auto options = at_time(kDay + 1h);
    options.capacity = 4;
    // exchange returns the old value, so only the first wake finds false and blocks; later wakes
    // pass straight through.
    options.on_wake = [released, &held] {
        if (!held.exchange(true)) released.wait();
    };
    auto sink = open_ok(tmp.path(), "app.log", options);
    ASSERT_TRUE(sink);
    // Declared after the sink and so destroyed before it: if an assertion leaves the test early,
    // the writer is released before the sink is torn down. On the normal path the promise is
    // already set, and the second set_value throws the future_error swallowed here.
    struct Release {
        std::promise<void>& p;
        ~Release() {
            try {
                p.set_value();
            } catch (const std::future_error&) {
            }
        }
    } guard{release};

    // The writer is held before it takes anything, so exactly the first
    // four lines fit; the rest are dropped and the caller never waits.
    const auto start = steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        sink->log(message(kDay + 1h + seconds(i), fmt::format("line {}", i).c_str()));
    }
    EXPECT_LT(steady_clock::now() - start, 2s);
    // Ten lines against a capacity of four: 0 to 3 are queued and 4 to 9 are dropped.
    EXPECT_EQ(sink->dropped(), 6u);

    release.set_value();
    sink->flush();  // the queue has room again once the writer took the lines
    sink->log(message(kDay + 2h, "after release"));
    sink->flush();
    EXPECT_TRUE(held.load());
    sink->stop();

    auto lines = read_lines(tmp.path() / "app.log.2026-12-14");
    ASSERT_EQ(lines.size(), 5u);
    for (int i = 0; i < 4; ++i) EXPECT_THAT(lines[i], HasSubstr(fmt::format("line {}", i)));
    EXPECT_THAT(lines[4], HasSubstr("after release"));
}

// Holds the writer still at its first wake until released (or the test ends).
struct HeldWriter {
    std::promise<void> release;
    // Initialised from `release`, so it must stay declared after it.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};

    std::function<void()> on_wake() {
        // The hook reaches `held` through `this`, so this object must outlive the writer's use of
        // the hook. The future is a copy of its own.
        return [this, f = released] {
            if (!held.exchange(true)) f.wait();
        };
    }
    // May be called more than once: a repeated set_value throws and is ignored, which lets the
    // destructor call it after a test already has.
    void let_go() {
        try {
            release.set_value();
        } catch (const std::future_error&) {
        }
    }
    ~HeldWriter() { let_go(); }
};

TEST(DailyFileSink, DropsLinesBeyondTheByteBoundToo) {
    TempDir tmp;
    HeldWriter writer;
    auto options = at_time(kDay + 1h);
    // Each text is 10 * 1024 + 2 = 10242 bytes. Six make 61452 of the 65536, a seventh would make
    // 71694, and roughly 4 KB stays free for the small line.
    options.capacity_bytes = 64 * 1024;
    options.on_wake = writer.on_wake();
    auto sink = open_ok(tmp.path(), "app.log", options);
    ASSERT_TRUE(sink);

    // Ten 10 KB lines against 64 KB: six fit, the line bound is far away.
    const std::string big(10 * 1024, 'x');
    for (int i = 0; i < 10; ++i)
        sink->log(message(kDay + 1h + seconds(i), fmt::format("{} {}", i, big).c_str()));
    EXPECT_EQ(sink->dropped(), 4u);
    EXPECT_EQ(sink->unwritten(), 6u);
    // Small lines still fit in what is left.
    sink->log(message(kDay + 2h, "small"));
    EXPECT_EQ(sink->dropped(), 4u);

    writer.let_go();
    sink->flush();
    EXPECT_EQ(sink->unwritten(), 0u);
    // Written lines free their bytes: the next big line fits again.
    sink->log(message(kDay + 3h, fmt::format("after {}", big).c_str()));
    sink->stop();
    EXPECT_EQ(sink->dropped(), 4u);
    auto lines = read_lines(tmp.path() / "app.log.2026-12-14");
    // Six big lines, "small" and the one logged after the release.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_THAT(lines[5], HasSubstr("5 xxx"));
    EXPECT_THAT(lines[6], HasSubstr("small"));
    EXPECT_THAT(lines[7], HasSubstr("after xxx"));
}

TEST(DailyFileSink, StopWithinGivesUpOnAStuckWriter) {
    TempDir tmp;
    HeldWriter writer;
    auto options = at_time(kDay + 1h);
    options.on_wake = writer.on_wake();
    auto sink = open_ok(tmp.path(), "app.log", options);
    ASSERT_TRUE(sink);
    sink->log(message(kDay + 1h, "stuck"));

    const auto start = steady_clock::now();
    // A false result means the limit passed with the writer still blocked. The line it holds is
    // not given up: it stays counted as unwritten, and a later call can still see it through.
    EXPECT_FALSE(sink->stop_within(300ms));
    const auto took = steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(sink->unwritten(), 1u);
    sink->log(message(kDay + 1h, "after stop"));  // discarded, not queued
    EXPECT_EQ(sink->unwritten(), 1u);

    // Once the file moves again the writer finishes what it holds.
    writer.let_go();
    EXPECT_TRUE(sink->stop_within(10s));
    EXPECT_EQ(sink->unwritten(), 0u);
    auto lines = read_lines(tmp.path() / "app.log.2026-12-14");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("stuck"));
}

TEST(DailyFileSink, WholeLinesInQueueOrderFromManyThreads) {
    TempDir tmp;
    // Default options here, so the real clock and the default bounds apply. Those must hold the
    // burst of 8000 lines, since a single dropped line fails the checks below.
    auto sink = open_ok(tmp.path(), "app.log", {});
    ASSERT_TRUE(sink);
    constexpr int kThreads = 4;
    constexpr int kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                auto text = fmt::format("thread {} line {} {}", t, i, std::string(40, 'x'));
                sink->log(message(system_clock::now(), text.c_str()));
            }
        });
    }
    // A flush in the middle of the traffic returns.
    sink->flush();
    // Every producer must be finished before stop(), because lines logged after it are discarded.
    for (auto& th : threads) th.join();
    sink->stop();
    EXPECT_EQ(sink->dropped(), 0u);

    // Matches the whole line from stamp to the last x, so a line cut short or mixed with another
    // thread's text fails.
    const std::regex shape(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  info test: thread (\d) line (\d+) x{40}$)");
    std::array<int, kThreads> next{};
    std::size_t count = 0;
    for (const auto& f : fs::directory_iterator(tmp.path())) {
        for (const auto& line : read_lines(f.path())) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
            const int t = std::stoi(m[1]);
            // Lines of different threads may interleave freely, but each thread's own numbers must
            // run 0, 1, 2 and so on, which also exposes a lost or repeated line.
            EXPECT_EQ(std::stoi(m[2]), next[t]++) << "out of order: " << line;
            ++count;
        }
    }
    EXPECT_EQ(count, std::size_t{kThreads * kLines});
}

TEST(DailyFileSink, OpenFailuresNameThePathAndCause) {
    TempDir tmp;
    const auto plain = tmp.path() / "plain";
    // The temporary stream closes at the end of this statement, so the plain file exists before
    // any row uses it.
    std::ofstream(plain) << "x";
    // The day's file name is taken by a directory.
    fs::create_directory(tmp.path() / "app.log.2026-12-14");

    // Three ways to fail: the directory is itself a file, a parent of it is a file, or the day's
    // log file is a directory. `named` is the path the message must mention, which in the last
    // case is the file and not the directory passed in.
    struct Row {
        fs::path dir;
        fs::path named;
        const char* cause;
    } rows[] = {
        {plain, plain, "Not a directory"},
        {plain / "sub", plain / "sub", "Not a directory"},
        {tmp.path(), tmp.path() / "app.log.2026-12-14", "Is a directory"},
    };
    for (const auto& r : rows) {
        auto got = DailyFileSink::open(r.dir, "app.log", at_time(kDay + 1h));
        ASSERT_FALSE(got) << r.dir;
        EXPECT_THAT(got.error().message, HasSubstr(r.named.string()));
        EXPECT_THAT(got.error().message, HasSubstr(r.cause));
        EXPECT_EQ(got.error().cause, r.cause);
    }
}

TEST(DailyFileSink, CreatesMissingParentsAndAppends) {
    TempDir tmp;
    const auto dir = tmp.path() / "a" / "b";
    // Each pass opens and destroys its own sink on the same day. The first has to create both a
    // and b; the second finds the file already there and must add to it, or "first run" would be
    // lost.
    for (const char* text : {"first run", "second run"}) {
        auto sink = open_ok(dir, "app.log", at_time(kDay));
        ASSERT_TRUE(sink);
        sink->log(message(kDay + 1s, text));
    }  // destruction writes what is queued
    auto lines = read_lines(dir / "app.log.2026-12-14");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("first run"));
    EXPECT_THAT(lines[1], HasSubstr("second run"));
}
