/*
 * Gives the wall-clock time in milliseconds and translates event kinds and source types to and
 * from their names. One table per enum serves both directions, so a name that is written reads
 * back as the same value.
 */
#include "history/event.hpp"

#include <array>
#include <utility>

namespace vh::history {
namespace {

// A new kind needs a row here and a larger size. A size without its row leaves a value-initialised
// pair, which ties the first kind to an empty name.
constexpr std::array<std::pair<EventKind, std::string_view>, 12> kKindNames{{
    {EventKind::status_change, "status_change"},
    {EventKind::outage_start, "outage_start"},
    {EventKind::outage_end, "outage_end"},
    {EventKind::verdict_change, "verdict_change"},
    {EventKind::comm_lost, "comm_lost"},
    {EventKind::comm_restored, "comm_restored"},
    {EventKind::unit_joined, "unit_joined"},
    {EventKind::unit_left, "unit_left"},
    {EventKind::gateway_start, "gateway_start"},
    {EventKind::gateway_stop, "gateway_stop"},
    {EventKind::fsd_set, "fsd_set"},
    {EventKind::fsd_released, "fsd_released"},
}};

constexpr std::array<std::pair<SourceType, std::string_view>, 4> kSourceNames{{
    {SourceType::unit, "unit"},
    {SourceType::virtual_ups, "virtual_ups"},
    {SourceType::server, "server"},
    {SourceType::gateway, "gateway"},
}};

}  // namespace

TimeMs now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string_view to_string(EventKind kind) {
    for (const auto& [k, name] : kKindNames)
        if (k == kind) return name;
    // Reached only by a value without a row; "unknown" does not convert back.
    return "unknown";
}

// The match is exact, case included.
std::optional<EventKind> kind_from_string(std::string_view text) {
    for (const auto& [k, name] : kKindNames)
        if (name == text) return k;
    return std::nullopt;
}

std::string_view to_string(SourceType type) {
    for (const auto& [t, name] : kSourceNames)
        if (t == type) return name;
    return "unknown";
}

std::optional<SourceType> source_type_from_string(std::string_view text) {
    for (const auto& [t, name] : kSourceNames)
        if (name == text) return t;
    return std::nullopt;
}

}  // namespace vh::history
