/*
 * Turns the filter text into a default level plus a list of target rules, then picks the level for
 * a given target. One bad entry rejects the whole text. The rules stay in the order they were
 * written, which is what lets level_for() prefer the later of two equally long matches.
 */
#include "logging/directives.hpp"

#include <algorithm>
#include <cctype>

#include "util/ascii.hpp"

namespace vh::log {
namespace {

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    // isalnum is undefined for negative values other than EOF, and plain char may be signed, hence
    // the cast.
    return std::all_of(t.begin(), t.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
               c == '.';
    });
}

// `target` is `prefix` itself or lies below it in the "::" hierarchy.
bool covers(std::string_view prefix, std::string_view target) {
    if (target.substr(0, prefix.size()) != prefix) return false;
    auto rest = target.substr(prefix.size());
    // What follows the prefix must be empty or start a new level, so "volthaven" covers
    // "volthaven::state" but not "volthaven2".
    return rest.empty() || rest.substr(0, 2) == "::";
}

}  // namespace

std::optional<spdlog::level::level_enum> parse_level_name(std::string_view name) {
    using namespace spdlog::level;
    static constexpr std::pair<std::string_view, level_enum> kNames[] = {
        {"trace", trace},  {"debug", debug}, {"info", info}, {"warn", warn},
        {"warning", warn}, {"error", err},   {"off", off},
    };
    for (const auto& [n, l] : kNames) {
        if (iequals_ascii(name, n)) return l;
    }
    return std::nullopt;
}

std::optional<LevelDirectives> parse_level_directives(std::string_view text) {
    LevelDirectives out;
    while (true) {
        auto comma = text.find(',');
        // Without a comma the position is npos and substr takes all that is left, so the last
        // entry needs no special case.
        auto entry = trim_ascii(text.substr(0, comma));
        if (!entry.empty()) {
            auto eq = entry.find('=');
            if (eq == std::string_view::npos) {
                auto level = parse_level_name(entry);
                if (!level) return std::nullopt;
                out.default_level = *level;
            } else {
                auto target = trim_ascii(entry.substr(0, eq));
                auto level = parse_level_name(trim_ascii(entry.substr(eq + 1)));
                if (!valid_target(target) || !level) return std::nullopt;
                out.targets.emplace_back(std::string(target), *level);
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

spdlog::level::level_enum LevelDirectives::level_for(std::string_view target) const {
    auto level = default_level;
    std::size_t best = 0;
    bool found = false;
    for (const auto& [name, l] : targets) {
        // With "a=warn" and "a::b=debug", the target "a::b::c" matches both and gets debug, as
        // length 4 beats 1; "a::x" gets warn.
        if (covers(name, target) && (!found || name.size() >= best)) {
            level = l;
            best = name.size();
            found = true;
        }
    }
    return level;
}

}  // namespace vh::log
