#pragma once
// The values every layer passes around: a unit's variables, a cached reading
// and the answer of a lookup. Plain data, no I/O and no JSON.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// Why a known unit cannot be read: its server said it has no current data
// for it (upsd's DATA-STALE or DRIVER-NOT-CONNECTED), or stopped answering
// (read as DATA-STALE).
enum class Silence : unsigned char { none, data_stale, driver_not_connected };

// The word a NUT client reads after "ERR " ("" for none).
constexpr std::string_view silence_word(Silence s) {
    switch (s) {
        case Silence::none:
            return "";
        case Silence::data_stale:
            return "DATA-STALE";
        case Silence::driver_not_connected:
            return "DRIVER-NOT-CONNECTED";
    }
    return "DATA-STALE";
}

struct CachedDevice {
    VariablesPtr variables;
    Clock::time_point fetched_at;
    // Not none: the server said so at `fetched_at`, and `variables` are the
    // last ones seen before.
    Silence silence = Silence::none;
    // What the entry counts in its server's byte cap, and the server.
    std::uint64_t bytes = 0;
    std::size_t server = static_cast<std::size_t>(-1);  // none: no cap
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
    Silence silence = Silence::none;
};

}  // namespace vh
