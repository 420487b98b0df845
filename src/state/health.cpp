#include "state/health.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "util/numbers.hpp"

namespace vh {
namespace {

constexpr double kNoRuntime = std::numeric_limits<double>::max();

// Charge or runtime of a device: the value when it is a number.
double number_or(const MetricMap& values, std::string_view key, double fallback) {
    auto it = values.find(key);
    if (it == values.end()) return fallback;
    const double* number = std::get_if<double>(&it->second);
    return number ? *number : fallback;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

std::string_view to_string(HealthStatus status) {
    switch (status) {
        case HealthStatus::ok:
            return "ok";
        case HealthStatus::warning:
            return "warning";
        case HealthStatus::critical:
            return "critical";
    }
    return "warning";
}

MetricValue device_value(std::string_view text) {
    // A text that reads as a decimal number but overflows to infinity (1e400)
    // has no JSON number form; it stays a text, like any other text that is
    // not a finite number. The readers' "nan"/"inf" spellings are not decimal
    // numbers here and are texts for the same reason.
    if (auto v = parse_decimal(text, false); v && std::isfinite(*v)) return *v;
    return std::string(text);
}

std::string metric_text(const MetricValue& value) {
    if (const double* number = std::get_if<double>(&value)) return format_json_number(*number);
    return std::get<std::string>(value);
}

MetricMap AggregateMetrics::merged() const {
    MetricMap out = lowest_device_values;
    out.insert_or_assign("battery.charge", battery_charge);
    if (battery_runtime) out.insert_or_assign("battery.runtime", *battery_runtime);
    out.insert_or_assign("ups.status", ups_status);
    return out;
}

HealthReport evaluate_health(const std::vector<std::string>& names,
                             const std::vector<std::shared_ptr<const UpsVariables>>& variables,
                             bool cached, bool require_all) {
    HealthReport report;
    report.cached = cached;

    // 1. Device objects, warnings and the worst status.
    std::string worst = "OL";
    std::size_t online = 0;
    report.devices.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const UpsVariables* vars = i < variables.size() ? variables[i].get() : nullptr;

        MetricMap object;
        if (vars) {
            for (const auto& [key, text] : *vars) object.insert_or_assign(key, device_value(text));
        }
        object.insert_or_assign("ups.id", name);
        report.devices.push_back(std::move(object));

        const std::string* status = nullptr;
        if (vars) {
            if (auto it = vars->find("ups.status"); it != vars->end()) status = &it->second;
        }
        if (!status) {
            report.warnings.push_back("Device '" + name + "' has unknown status");
            continue;
        }
        if (contains(*status, "OL")) {
            ++online;
            continue;
        }
        report.warnings.push_back("Device '" + name + "' is not Online (Status: " + *status + ")");
        if (worst == "OL")
            worst = *status;
        else if (contains(*status, "LB"))
            worst = "LB";
    }

    // 2. Verdict.
    const bool ok = require_all ? online == names.size() : online > 0;
    if (ok) {
        report.status = HealthStatus::ok;
        worst = "OL";
    } else {
        report.status = contains(worst, "LB") ? HealthStatus::critical : HealthStatus::warning;
    }

    // 3. Lowest device: lowest charge, ties within 0.1 broken by runtime.
    std::size_t lowest = 0;
    double lowest_charge = 101.0;
    double lowest_runtime = kNoRuntime;
    for (std::size_t i = 0; i < report.devices.size(); ++i) {
        const MetricMap& object = report.devices[i];
        const double charge = number_or(object, "battery.charge", 100.0);
        const double runtime = number_or(object, "battery.runtime", kNoRuntime);
        if (charge < lowest_charge) {
            lowest = i;
            lowest_charge = charge;
            lowest_runtime = runtime;
        } else if (std::fabs(charge - lowest_charge) < 0.1 && runtime < lowest_runtime) {
            lowest = i;
            lowest_runtime = runtime;
        }
    }
    report.lowest_device = names.empty() ? std::string() : names[lowest];

    // 4. Aggregate: the first device object of the lowest name with the
    // chassis values on top.
    AggregateMetrics& aggregate = report.aggregate_metrics;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == report.lowest_device) {
            aggregate.lowest_device_values = report.devices[i];
            break;
        }
    }
    aggregate.battery_charge = lowest_charge;
    if (lowest_runtime != kNoRuntime) aggregate.battery_runtime = lowest_runtime;
    aggregate.ups_status = worst;

    // 5. Chassis id.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) report.virtual_chassis_id += ',';
        report.virtual_chassis_id += names[i];
    }
    return report;
}

}  // namespace vh
