#pragma once
// Judging a set of devices as one virtual chassis.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/ups.hpp"

namespace vh {

struct HealthReport {
    std::string status;              // "ok" | "warning" | "critical"
    std::string virtual_chassis_id;  // names joined with ","
    nlohmann::json aggregate_metrics = nlohmann::json::object();
    std::string lowest_device;
    std::vector<nlohmann::json> devices;
    std::vector<std::string> warnings;
    bool cached = false;
};

// Pure evaluation: variables[i] belongs to names[i] (nullptr = no variables).
HealthReport evaluate_health(const std::vector<std::string>& names,
                             const std::vector<std::shared_ptr<const UpsVariables>>& variables,
                             bool cached, bool require_all);

// A device object value: a JSON number when the whole text is a finite
// decimal number, otherwise the text as a string.
nlohmann::json device_value(const std::string& text);

// Compact JSON of the report, fields in declaration order, numbers in the
// JSON number form ("100.0").
std::string to_json(const HealthReport& report);

// A JSON value as NUT text: numbers in the JSON number form, strings as is.
std::string json_value_text(const nlohmann::json& v);

// Appends s as a JSON string: quotes, escapes for ", \ and control
// characters; malformed UTF-8 bytes become U+FFFD. Shared by the HTTP answers.
void append_json_string(std::string& out, std::string_view s);

}  // namespace vh
