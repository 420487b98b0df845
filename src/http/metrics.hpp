#pragma once
// The plain-text metrics page, rendered from the cache and the device map
// while the caller holds both read locks.
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "state/app_state.hpp"

namespace vh::http {

// Appends a label value escaped as the exposition format requires: backslash,
// double quote and line feed get a backslash; everything else is unchanged.
void append_label_value(std::string& out, std::string_view value);

std::string render_metrics(const DeviceCache& cache, const DeviceMap& devices,
                           const std::vector<NutServerSettings>& servers);

}  // namespace vh::http
