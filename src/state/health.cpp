#include "state/health.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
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

// Whether a NUT status text holds `word` as one of its blank-separated words.
// upsmon reads the status word by word, so flags added for it are checked the
// same way.
bool has_word(std::string_view status, std::string_view word) {
    std::size_t pos = 0;
    while (pos < status.size()) {
        const std::size_t end = std::min(status.find(' ', pos), status.size());
        if (status.substr(pos, end - pos) == word) return true;
        pos = end + 1;
    }
    return false;
}

// `status` without any blank-separated `word`, single blanks between the rest.
std::string without_word(std::string_view status, std::string_view word) {
    std::string out;
    std::size_t pos = 0;
    while (pos < status.size()) {
        const std::size_t end = std::min(status.find(' ', pos), status.size());
        const std::string_view w = status.substr(pos, end - pos);
        if (!w.empty() && w != word) {
            if (!out.empty()) out += ' ';
            out += w;
        }
        pos = end + 1;
    }
    return out;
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

void apply_fsd_latch(HealthReport& report, const FsdLatch& latch) {
    report.status = HealthStatus::critical;
    report.forced_shutdown = true;
    report.forced_shutdown_reason = latch.reason();
    report.forced_shutdown_since_ms = latch.since_ms;
    std::string& status = report.aggregate_metrics.ups_status;
    if (!has_word(status, "FSD")) status = status.empty() ? "FSD" : "FSD " + status;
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
                             bool cached, bool require_all, const std::vector<bool>& unreadable) {
    HealthReport report;
    report.cached = cached;

    // 1. Device objects, warnings and what the worst status is made of.
    const std::string* first_down = nullptr;  // first status that is not on line
    const std::string* first_low = nullptr;   // first of those that carries LB
    std::size_t online = 0;
    // Forced shutdown: which units report FSD among the ones that feed the
    // chassis (see step 2).
    std::size_t fsd = 0;
    std::size_t online_fsd = 0;
    // The statuses of unreadable units last seen on battery, as critical
    // ones (stable addresses: first_down and first_low point into it).
    std::deque<std::string> lost_on_battery;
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
        if (i < unreadable.size() && unreadable[i]) {
            report.unreadable.push_back(name);
            if (status && has_word(*status, "OB")) {
                report.warnings.push_back("Device '" + name + "' cannot be read; last seen on " +
                                          "battery (Status: " + *status + "), counted as critical");
                lost_on_battery.push_back(has_word(*status, "LB") ? *status : *status + " LB");
                if (!first_down) first_down = &lost_on_battery.back();
                if (!first_low) first_low = &lost_on_battery.back();
            } else {
                report.warnings.push_back("Device '" + name +
                                          "' cannot be read; not counted as a supply");
            }
            continue;
        }
        if (!status) {
            report.warnings.push_back("Device '" + name + "' has unknown status");
            continue;
        }
        const bool forced = has_word(*status, "FSD");
        fsd += forced ? 1 : 0;
        if (contains(*status, "OL")) {
            ++online;
            online_fsd += forced ? 1 : 0;
            continue;
        }
        report.warnings.push_back("Device '" + name + "' is not Online (Status: " + *status + ")");
        if (!first_down) first_down = status;
        if (!first_low && contains(*status, "LB")) first_low = status;
    }

    // 2. Verdict and the chassis status.
    //
    // The status is what upsmon acts on through a virtual UPS, so it must
    // read as critical whenever the verdict is: upsmon shuts down on OB and LB
    // together (or FSD), and a bare LB only raises LOWBATT. It is the first
    // low unit's own status (else the first unit off line power), with OB and
    // LB added when missing. A forced shutdown (FSD) carries through when the
    // units the chassis depends on report it: any unit when all of them must
    // be on line, else every unit on line (every unit when none is).
    const bool ok = require_all ? online == names.size() : online > 0;
    std::string worst = "OL";
    if (ok) {
        report.status = HealthStatus::ok;
    } else {
        if (first_low)
            worst = *first_low;
        else if (first_down)
            worst = *first_down;
        const bool critical = contains(worst, "LB");
        report.status = critical ? HealthStatus::critical : HealthStatus::warning;
        if (critical && !has_word(worst, "OB")) worst = "OB " + worst;
        if (critical && !has_word(worst, "LB")) worst += " LB";
    }
    const bool forced_down = require_all  ? fsd > 0
                             : online > 0 ? online_fsd == online
                                          : !names.empty() && fsd == names.size();
    // A status copied from one unit carries that unit's words: its FSD
    // stands only when the rule above says the chassis is forced down, or a
    // client would shut down a machine other units still feed.
    if (!forced_down && has_word(worst, "FSD")) worst = without_word(worst, "FSD");
    if (forced_down && !has_word(worst, "FSD")) worst = worst.empty() ? "FSD" : "FSD " + worst;
    // Machines the chassis feeds are being shut down, whatever the power.
    if (forced_down) {
        report.status = HealthStatus::critical;
        report.forced_shutdown = true;
        report.forced_shutdown_reason = "the units report FSD";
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
