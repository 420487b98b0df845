#pragma once
// The plain-text metrics page, rendered from a snapshot of the cache.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "model/ups.hpp"

namespace vh::http {

// Appends a label value escaped as the exposition format requires: backslash,
// double quote and line feed get a backslash; everything else is unchanged.
void append_label_value(std::string& out, std::string_view value);

// The `server` label of a NUT server: host:port, an IPv6 address in
// brackets ([::1]:3493), so that servers on one host stay apart.
std::string server_label(std::string_view host, std::uint16_t port);

// One block per unit, in the snapshot's order; a unit outside the device map
// gets server="unknown". With a site, every series carries site="...".
std::string render_metrics(const std::vector<CachedUnit>& units,
                           const std::vector<NutServerSettings>& servers,
                           const std::optional<std::string>& site = std::nullopt);

// What the gateway says about itself: volthaven_build_info{version} and when
// its configuration was last (re)loaded, which today is once, at start.
std::string render_gateway_metrics(std::string_view version,
                                   std::chrono::system_clock::time_point config_loaded_at,
                                   const std::optional<std::string>& site = std::nullopt);

// Appends `page` (exposition text) to `out` with site="..." added to every
// sample line; comments and blank lines are copied as they are. Without a
// site the page is appended unchanged.
void append_with_site(std::string& out, std::string_view page,
                      const std::optional<std::string>& site);

}  // namespace vh::http
