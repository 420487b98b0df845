/*
 * Runs init_logging() for real and checks its effect from outside, through captured stdout and
 * stderr, log files in a temporary directory and the spdlog registry. The loggers belong to the
 * process, so each call reconfigures state that later tests see too; the InitLogging fixture puts
 * the plain console setup back after each of its tests. A successful call yields a guard that is
 * null in console mode and, in file mode, owns the link to the file: flush() makes earlier events
 * readable, and destroying it ends the writing. ScopedEnv objects must therefore be in place
 * before init_logging() is called.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "logging/daily_file_sink.hpp"
#include "logging/logging.hpp"
#include "test_support.hpp"

using namespace vh::log;
using namespace vh::log::testing;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
namespace lvl = spdlog::level;

namespace {

// The order is relied on by the level tables and the name list, which are matched to it by index.
// Pointers are returned so that tests can compare identity, not just names.
std::array<spdlog::logger*, 5> all_loggers() {
    return {&app(), &state(), &nut_client(), &nut_server(), &handlers()};
}

// The day is counted in UTC, because system_clock is floored to days without a time zone. Two
// calls around midnight UTC give different names.
std::string today_file(const std::string& base) {
    return daily_file_name(base,
                           std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
}

// TearDown runs before the members are destroyed, so logging has gone back to the console while
// tmp_ still exists and both variables are still unset. The members then restore whatever values
// the environment had before.
class InitLogging : public ::testing::Test {
  protected:
    // Each test starts from an environment without the two variables and
    // leaves the facility in its plain console shape.
    void TearDown() override {
        ScopedEnv level("SPDLOG_LEVEL", std::nullopt);
        ASSERT_TRUE(init_logging(std::nullopt));
    }

    ScopedEnv level_{"SPDLOG_LEVEL", std::nullopt};
    ScopedEnv color_{"NO_COLOR", std::nullopt};
    TempDir tmp_;
};

// The fields are filled by position: the flag that turns file logging on, the directory, then the
// base name that gets the day added.
vh::LoggingConfig file_config(const fs::path& dir, const std::string& file = "volthaven.log") {
    return vh::LoggingConfig{true, dir.string(), file};
}

}  // namespace

TEST(LoggerAccessors, NamedAfterTargetsAndRegisteredWithSpdlog) {
    const std::array<const char*, 5> names = {"volthaven", "volthaven::state",
                                              "volthaven::nut_client", "volthaven::nut_server",
                                              "volthaven::handlers"};
    auto loggers = all_loggers();
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(loggers[i]->name(), names[i]);
        // Comparing addresses proves that the registry holds the very object the accessor returns.
        // The accessors ran first, so a logger registered on first use passes as well.
        EXPECT_EQ(spdlog::get(names[i]).get(), loggers[i]);
    }
}

TEST_F(InitLogging, ConsoleShowsInfoButNotDebugByDefault) {
    ::testing::internal::CaptureStdout();
    auto guard = init_logging(std::nullopt);
    ASSERT_TRUE(guard);
    // Two different checks: the result itself is a success, and the guard inside it is null
    // because no file has to be kept going.
    EXPECT_EQ(guard.value(), nullptr);
    handlers().info("shown at info");
    handlers().debug("hidden at debug");
    const auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("volthaven::handlers: shown at info"));
    EXPECT_THAT(out, Not(HasSubstr("hidden at debug")));
    for (auto* l : all_loggers()) EXPECT_EQ(l->level(), lvl::info) << l->name();
}

TEST_F(InitLogging, ConsoleLevelsFollowTheFilterVariable) {
    using enum lvl::level_enum;
    struct Row {
        const char* value;
        std::array<lvl::level_enum, 5> want;  // app, state, nut_client, nut_server, handlers
        // True if exactly one line on stderr is expected, quoting the rejected value.
        bool notice;
    } rows[] = {
        {"debug", {debug, debug, debug, debug, debug}, false},
        {"warn,volthaven::state=trace", {warn, trace, warn, warn, warn}, false},
        {"volthaven::handlers=off,unknown::target=debug", {info, info, info, info, off}, false},
        {"", {info, info, info, info, info}, false},
        {"loud", {off, off, off, off, off}, true},
        {"info,volthaven::state", {off, off, off, off, off}, true},
    };
    // The rows share the same loggers, so they also show that levels are replaced and not
    // accumulated: state is at trace after the second row and must be back at info after the
    // third.
    for (const auto& r : rows) {
        ScopedEnv env("SPDLOG_LEVEL", r.value);
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(init_logging(std::nullopt));
        const auto err = ::testing::internal::GetCapturedStderr();
        auto loggers = all_loggers();
        for (std::size_t i = 0; i < loggers.size(); ++i) {
            EXPECT_EQ(loggers[i]->level(), r.want[i]) << r.value << " " << loggers[i]->name();
        }
        if (r.notice) {
            EXPECT_THAT(err, HasSubstr("SPDLOG_LEVEL"));
            EXPECT_THAT(err, HasSubstr(std::string("\"") + r.value + "\""));
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        } else {
            EXPECT_EQ(err, "") << r.value;
        }
    }
}

TEST_F(InitLogging, FilterVariableLetsDebugThroughAndBadValueStopsEverything) {
    {
        ScopedEnv env("SPDLOG_LEVEL", "debug");
        ASSERT_TRUE(init_logging(std::nullopt));
        ::testing::internal::CaptureStdout();
        handlers().debug("debug event");
        EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                    HasSubstr("volthaven::handlers: debug event"));
    }
    {
        // Not a level, so even errors must be dropped. The notice on stderr is captured just to
        // keep it out of the test output; its text is checked in the test above.
        ScopedEnv env("SPDLOG_LEVEL", "no such level");
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(init_logging(std::nullopt));
        ::testing::internal::GetCapturedStderr();
        ::testing::internal::CaptureStdout();
        app().error("error event");
        handlers().error("error event");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    }
}

// During capture stdout is a file and not a terminal, so the rows expecting colour also show that
// colour does not depend on a terminal.
TEST_F(InitLogging, ConsoleColourUnlessNoColorIsNonEmpty) {
    struct Row {
        std::optional<std::string> no_color;
        bool colour;
    } rows[] = {{std::nullopt, true}, {"", true}, {"1", false}};
    for (const auto& r : rows) {
        ScopedEnv env("NO_COLOR", r.no_color);
        ASSERT_TRUE(init_logging(std::nullopt));
        ::testing::internal::CaptureStdout();
        state().warn("coloured?");
        const auto out = ::testing::internal::GetCapturedStdout();
        ASSERT_THAT(out, HasSubstr("volthaven::state: coloured?"));
        // Colour sequences begin with the escape character, so finding one anywhere in the output
        // is enough to tell.
        EXPECT_EQ(out.find('\x1b') != std::string::npos, r.colour)
            << "NO_COLOR=" << r.no_color.value_or("(unset)") << ": " << out;
    }
}

TEST_F(InitLogging, DisabledFileLoggingCreatesNothing) {
    const auto dir = tmp_.path() / "logs";
    auto guard = init_logging(vh::LoggingConfig{false, dir.string(), "x.log"});
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard.value(), nullptr);
    ::testing::internal::CaptureStdout();
    app().info("console only");
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(InitLogging, FileModeWritesEveryLevelWithoutColourToFileAndConsole) {
    // Neither variable may narrow or colour the file.
    ScopedEnv level("SPDLOG_LEVEL", "error");
    // Two missing levels, so the parent directory has to be created as well.
    const auto dir = tmp_.path() / "logs" / "nested";
    // The name is taken before and after logging because the UTC day may change in between; the
    // file is then looked up under the earlier name first.
    const auto name_before = today_file("volthaven.log");
    auto guard = init_logging(file_config(dir));
    ASSERT_TRUE(guard) << guard.error().message;
    ASSERT_NE(guard.value(), nullptr);
    for (auto* l : all_loggers()) EXPECT_EQ(l->level(), lvl::trace) << l->name();

    ::testing::internal::CaptureStdout();
    handlers().trace("trace event");
    state().debug("debug event");
    app().info("info event");
    // Must come before the capture ends and the file is read, since both are expected to hold all
    // three events by then.
    guard.value()->flush();
    const auto out = ::testing::internal::GetCapturedStdout();
    const auto name_after = today_file("volthaven.log");

    const auto file = fs::exists(dir / name_before) ? dir / name_before : dir / name_after;
    auto lines = read_lines(file);
    ASSERT_EQ(lines.size(), 3u) << read_file(file);
    // The level is padded on the left to five characters, hence the blank before "info"; after the
    // "Z " of the timestamp such a line shows two blanks in a row.
    const char* want[] = {R"(trace volthaven::handlers: trace event)",
                          R"(debug volthaven::state: debug event)",
                          R"( info volthaven: info event)"};
    for (std::size_t i = 0; i < 3; ++i) {
        // The expected texts hold no regex metacharacters.
        const std::regex shape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )" +
                               std::string(want[i]) + "$");
        EXPECT_TRUE(std::regex_match(lines[i], shape)) << lines[i];
        EXPECT_EQ(lines[i].find('\x1b'), std::string::npos);
    }
    // The console got the same events, coloured.
    EXPECT_THAT(out, HasSubstr("volthaven::handlers: trace event"));
    EXPECT_THAT(out, HasSubstr("volthaven::state: debug event"));
    EXPECT_THAT(out, HasSubstr("\x1b["));
}

TEST_F(InitLogging, FileModeAppendsAcrossRunsAndDetachesOnRelease) {
    const auto dir = tmp_.path() / "logs";
    ::testing::internal::CaptureStdout();
    for (const char* text : {"first run", "second run"}) {
        // The guard lives for one pass, so the second pass opens the same base name again after
        // the first has let go. Truncating there would lose "first run".
        auto guard = init_logging(file_config(dir, "app.log"));
        ASSERT_TRUE(guard) << guard.error().message;
        nut_client().info(text);
        // Releasing the guard without an explicit flush still writes the line.
    }
    // No guard is left, so this line must not reach the file; if it did, the count below would be
    // 3.
    app().info("after release");
    ::testing::internal::GetCapturedStdout();

    std::vector<std::string> lines;
    // Reading whatever files are there avoids working out the dated name, and a stray line in some
    // other file would still be counted.
    for (const auto& f : fs::directory_iterator(dir)) {
        for (auto& l : read_lines(f.path())) lines.push_back(l);
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("volthaven::nut_client: first run"));
    EXPECT_THAT(lines[1], HasSubstr("volthaven::nut_client: second run"));
}

TEST_F(InitLogging, FailsWhenTheDirectoryIsARegularFile) {
    const auto plain = tmp_.path() / "not-a-dir";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // init_logging() meets it where a directory should be.
    std::ofstream(plain) << "x";
    auto guard = init_logging(file_config(plain));
    ASSERT_FALSE(guard);
    EXPECT_THAT(guard.error().message, HasSubstr(plain.string()));
    EXPECT_THAT(guard.error().message, HasSubstr("Not a directory"));
}

// Callers may hold on to the references, so switching to file mode has to reconfigure the existing
// loggers in place. The array comparison is by address.
TEST_F(InitLogging, AccessorsKeepTheirLoggersAcrossInit) {
    auto before = all_loggers();
    auto guard = init_logging(file_config(tmp_.path() / "logs"));
    ASSERT_TRUE(guard);
    EXPECT_EQ(all_loggers(), before);
    EXPECT_EQ(spdlog::get("volthaven::nut_server").get(), &nut_server());
    EXPECT_EQ(spdlog::default_logger_raw(), &app());
}

// Three threads log without pause, so a flush that waited for silence might never return, and the
// test would hang rather than fail.
TEST_F(InitLogging, FlushReturnsWhileOtherThreadsKeepLogging) {
    const auto dir = tmp_.path() / "logs";
    auto guard = init_logging(file_config(dir));
    ASSERT_TRUE(guard);
    ::testing::internal::CaptureStdout();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) state().trace("background noise");
        });
    }
    handlers().info("marker before flush");
    guard.value()->flush();
    // Read while the threads are still logging and the guard is alive, so it is flush() that must
    // have brought the marker to the file, not the release.
    const auto contents = read_file(dir / today_file("volthaven.log"));
    // The threads use the local stop by reference and must be joined before it goes away;
    // destroying a joinable std::thread would end the process. The guard is released after that,
    // still under capture, so late console lines stay out of the test output.
    stop = true;
    for (auto& th : threads) th.join();
    guard.value().reset();
    ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(contents, HasSubstr("volthaven::handlers: marker before flush"));
}
