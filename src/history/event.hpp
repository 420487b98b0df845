#pragma once
// What the gateway remembers happening: one event per change it saw. Plain
// data, no I/O: the recorder derives events from readings and inventory
// changes, the store keeps them, the API, the event stream and whoever
// notifies read them back.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vh::history {

// Wall-clock time, UTC, in milliseconds since the epoch: what the store
// keeps and the API shows (ISO 8601 with milliseconds).
using TimeMs = std::int64_t;
TimeMs now_ms();

// Who an event is about.
enum class SourceType {
    unit,         // a UPS of an upstream server, by its gateway name
    virtual_ups,  // an emulator virtual UPS, by its name
    server,       // an upstream server, as "host:port"
    gateway,      // the service itself (name "volthaven")
};

enum class EventKind {
    // A unit's or virtual UPS's ups.status changed: `gained` and `lost`
    // list the words, `before`/`after` are the whole status texts.
    status_change,
    // A unit went on battery (OB gained): an outage began.
    outage_start,
    // The unit left battery (OB lost) or left the inventory while on
    // battery: `duration_ms` is the outage's length, `outage_start_id` the
    // event that opened it (when the gateway saw it).
    outage_end,
    // A virtual UPS's verdict changed: `before`/`after` are "ok",
    // "warning", "critical".
    verdict_change,
    // A server stopped answering, or a unit's readings could not be fetched.
    comm_lost,
    comm_restored,
    // A unit appeared in or left a server's listing.
    unit_joined,
    unit_left,
    gateway_start,
    gateway_stop,
    // The emulator latched FSD on a virtual UPS or unit (a primary's FSD):
    // every client of it reads FSD until the latch is released. `detail`
    // says who set it ("set by <user> from <address>").
    fsd_set,
    // ... and let go of it: `detail` says why.
    fsd_released,
};

inline constexpr EventKind kAllKinds[] = {
    EventKind::status_change,  EventKind::outage_start, EventKind::outage_end,
    EventKind::verdict_change, EventKind::comm_lost,    EventKind::comm_restored,
    EventKind::unit_joined,    EventKind::unit_left,    EventKind::gateway_start,
    EventKind::gateway_stop,   EventKind::fsd_set,      EventKind::fsd_released,
};

// "status_change", "outage_start", ... (the API's and the store's names).
std::string_view to_string(EventKind kind);
std::optional<EventKind> kind_from_string(std::string_view text);
// "unit", "virtual_ups", "server", "gateway".
std::string_view to_string(SourceType type);
std::optional<SourceType> source_type_from_string(std::string_view text);

// The key readings at the moment of the event (absent: not reported).
struct Readings {
    std::optional<double> charge;   // battery.charge, %
    std::optional<double> runtime;  // battery.runtime, s
    std::optional<double> load;     // ups.load, %
    bool operator==(const Readings&) const = default;
};

struct Event {
    std::int64_t id = 0;  // assigned by the store, increasing; 0 until stored
    TimeMs time = 0;
    SourceType source_type = SourceType::unit;
    std::string source;  // unit or virtual UPS name, "host:port", "volthaven"
    EventKind kind = EventKind::status_change;
    std::string before;               // status text or verdict before (may be empty)
    std::string after;                // ... and after
    std::vector<std::string> gained;  // status words (status_change only)
    std::vector<std::string> lost;
    Readings readings;
    std::optional<std::int64_t> duration_ms;      // outage_end
    std::optional<std::int64_t> outage_start_id;  // outage_end
    std::string detail;                           // a short reason, human-readable
    bool operator==(const Event&) const = default;
};

}  // namespace vh::history
