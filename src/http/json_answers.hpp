#pragma once
// The JSON bodies of the API answers, written from typed data.
#include <cstddef>
#include <string>

#include "state/app_state.hpp"
#include "state/health.hpp"

namespace vh::http {

// {"devices":[...],"servers_polled":N}
std::string render_device_list(const std::vector<std::string>& devices, std::size_t servers);

// Variables as strings, then "_source_server" (when present), then "_cached".
std::string render_reading(const UpsReading& reading);

// The health report, fields in declaration order, variables in name order,
// numbers in the JSON number form ("100.0").
std::string render_health(const HealthReport& report);

}  // namespace vh::http
