#pragma once
// The HTML pages: the static landing page and the status dashboard, rendered
// from a snapshot the caller has already taken.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/ups.hpp"
#include "state/forced_shutdown.hpp"

namespace vh::http {

// The landing page: the same bytes on every request.
std::string_view landing_page();

// "1d 1h 1m 1s".
std::string format_uptime(std::chrono::seconds uptime);

// The runtime cell text (not yet HTML-escaped): a numeric battery.runtime
// as HH:MM:SS (hours may exceed two digits), any other text unchanged.
std::string format_runtime(std::string_view text);

struct ServerRow {
    std::string_view host;
    std::uint16_t port = 0;
    std::optional<bool> connected;  // nullopt: no client for the index
    std::size_t devices = 0;
};

struct StatusPageInput {
    std::string_view version;
    std::string_view mode;
    std::uint16_t http_port = 0;
    std::optional<std::uint16_t> emulator_port;  // nullopt: emulator disabled
    std::chrono::seconds uptime{0};
    std::vector<ServerRow> servers;
    std::vector<CachedUnit> units;  // the cache, with each unit's server
    Clock::time_point now;
    // Entries this old, or silent, are marked stale (zero: none by age).
    Clock::duration ttl{};
    // The emulator's FSD latches: entries whose machines are being shut down.
    std::vector<FsdLatch> forced_shutdowns;
};

std::string render_status_page(const StatusPageInput& in);

}  // namespace vh::http
