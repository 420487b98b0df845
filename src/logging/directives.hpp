#pragma once
// Level filter directives for console logging, read from SPDLOG_LEVEL:
// a comma-separated list of entries, each either a bare level (the default
// for every target) or `target=level`. Levels: trace, debug, info, warn
// (or warning), error, off; case does not matter, blanks around entries and
// around '=' are ignored, empty entries are skipped. A target applies to
// itself and to every target below it ("volthaven" covers
// "volthaven::state"); the longest matching target wins, and among equal
// ones the last. Later bare levels override earlier ones.
#include <spdlog/common.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vh::log {

struct LevelDirectives {
    spdlog::level::level_enum default_level = spdlog::level::info;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;

    spdlog::level::level_enum level_for(std::string_view target) const;
};

// A level name as used in directives, or nullopt if it is not one.
std::optional<spdlog::level::level_enum> parse_level_name(std::string_view name);

// The directives in `text`, or nullopt if any entry does not parse.
std::optional<LevelDirectives> parse_level_directives(std::string_view text);

}  // namespace vh::log
