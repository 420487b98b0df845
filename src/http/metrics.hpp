#pragma once
// The plain-text metrics page, rendered from a snapshot of the cache.
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "model/ups.hpp"

namespace vh::http {

// Appends a label value escaped as the exposition format requires: backslash,
// double quote and line feed get a backslash; everything else is unchanged.
void append_label_value(std::string& out, std::string_view value);

// One block per unit, in the snapshot's order; a unit outside the device map
// gets server="unknown".
std::string render_metrics(const std::vector<CachedUnit>& units,
                           const std::vector<NutServerSettings>& servers);

}  // namespace vh::http
