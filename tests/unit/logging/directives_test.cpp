#include "logging/directives.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>

using namespace vh::log;
namespace lvl = spdlog::level;

namespace {

constexpr std::array<const char*, 6> kNames = {
    "volthaven",           "volthaven::state", "volthaven::nut_client", "volthaven::nut_server",
    "volthaven::handlers", "elsewhere"};
using Levels = std::array<lvl::level_enum, kNames.size()>;

Levels all(lvl::level_enum l) {
    Levels out;
    out.fill(l);
    return out;
}

}  // namespace

TEST(LevelDirectives, ValidTextsGiveLevelsPerTarget) {
    using enum lvl::level_enum;
    struct Row {
        const char* text;
        Levels want;  // in the order of kNames
    } rows[] = {
        {"", all(info)},
        {"debug", all(debug)},
        {"WARN", all(warn)},
        {"warning", all(warn)},
        {"error", all(err)},
        {"off", all(off)},
        {"trace", all(trace)},
        {"info,volthaven::state=debug", {info, debug, info, info, info, info}},
        // The default may come after the targets.
        {"volthaven::nut_client=trace,warn", {warn, warn, trace, warn, warn, warn}},
        // A target covers the targets below it, but not a name it merely prefixes.
        {"volthaven=debug", {debug, debug, debug, debug, debug, info}},
        {"volthaven::stat=debug", all(info)},
        // The longest matching target wins, whatever the order.
        {"volthaven=debug,volthaven::handlers=error", {debug, debug, debug, debug, err, info}},
        {"volthaven::handlers=error,volthaven=debug", {debug, debug, debug, debug, err, info}},
        // Unknown targets are accepted and change nothing for ours.
        {"other::module=trace", all(info)},
        {" debug , volthaven::nut_server = off ,", {debug, debug, debug, off, debug, debug}},
        {"info,debug", all(debug)},
        {"volthaven::state=debug,volthaven::state=error", {info, err, info, info, info, info}},
    };
    for (const auto& r : rows) {
        auto d = parse_level_directives(r.text);
        ASSERT_TRUE(d.has_value()) << '"' << r.text << '"';
        for (std::size_t i = 0; i < kNames.size(); ++i) {
            EXPECT_EQ(d->level_for(kNames[i]), r.want[i])
                << '"' << r.text << "\" for " << kNames[i];
        }
    }
}

TEST(LevelDirectives, RejectsTextsThatAreNotDirectives) {
    const char* rows[] = {
        "verbose",                  // not a level
        "volthaven::state",         // a target without a level
        "=debug",                   // a level without a target
        "volthaven::state=",        // no level
        "volthaven::state=loud",    // unknown level
        "a=b=c",                    // two '='
        "info;debug",               // wrong separator
        "volthaven state=debug",    // blank inside a target
        "5",                        // numbers are not levels
        "info,volthaven::state=x",  // one bad entry spoils the lot
    };
    for (const char* text : rows) {
        EXPECT_FALSE(parse_level_directives(text).has_value()) << '"' << text << '"';
    }
}
