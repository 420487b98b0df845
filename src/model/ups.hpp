#pragma once
// The values every layer passes around: a unit's variables, a cached reading
// and the answer of a lookup. Plain data, no I/O and no JSON.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vh {

using Clock = std::chrono::steady_clock;

// NUT variable name to its value text, exactly as the server sent it
// (quotes removed, escapes decoded). No order.
using UpsVariables = std::unordered_map<std::string, std::string>;

// Cached variables are immutable snapshots shared by pointer, so reading a
// cache entry copies a pointer, not the map.
using VariablesPtr = std::shared_ptr<const UpsVariables>;

struct CachedDevice {
    VariablesPtr variables;
    Clock::time_point fetched_at;
};

// The answer of a device lookup.
struct UpsReading {
    std::optional<std::string> source_server;  // "_source_server": host of a live fetch
    VariablesPtr variables;
    std::optional<bool> cached;  // "_cached"
};

// One cache entry as the pages show it: the unit, the index of its server
// when the unit is in the device map, and what was last fetched.
struct CachedUnit {
    std::string name;
    std::optional<std::size_t> server;
    VariablesPtr variables;
    Clock::time_point fetched_at;
};

}  // namespace vh
