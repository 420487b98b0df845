#pragma once
// Judging a set of devices as one virtual chassis. The report is plain data:
// http/ renders it as JSON, the emulator as NUT variables.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/ups.hpp"
#include "state/forced_shutdown.hpp"

namespace vh {

enum class HealthStatus { ok, warning, critical };

// "ok", "warning", "critical".
std::string_view to_string(HealthStatus status);

// A device variable as the report holds it: a number when the whole text is a
// finite decimal number, otherwise the text.
using MetricValue = std::variant<double, std::string>;

// Variables by name, in byte order of the names (the order they are shown in).
using MetricMap = std::map<std::string, MetricValue, std::less<>>;

// The chassis as one UPS: the lowest device's variables with the chassis
// values on top.
struct AggregateMetrics {
    MetricMap lowest_device_values;         // empty when there are no devices
    double battery_charge = 101.0;          // lowest charge (missing counts as 100)
    std::optional<double> battery_runtime;  // that device's runtime when numeric
    std::string ups_status;                 // the worst status, "OL" when healthy

    // Every variable, chassis values included.
    MetricMap merged() const;
};

struct HealthReport {
    HealthStatus status = HealthStatus::ok;
    std::string virtual_chassis_id;  // names joined with ","
    AggregateMetrics aggregate_metrics;
    std::string lowest_device;
    std::vector<MetricMap> devices;  // each with "ups.id" set to its name
    std::vector<std::string> warnings;
    bool cached = false;
    // Machines fed by the chassis are being shut down: the units it depends
    // on report FSD, or the emulator holds an FSD latch on it. The verdict is
    // then critical.
    bool forced_shutdown = false;
    // With forced_shutdown: why, and since when (wall clock, milliseconds
    // since the epoch) when the gateway knows.
    std::string forced_shutdown_reason;
    std::optional<std::int64_t> forced_shutdown_since_ms;
    // The units that could not be read (see evaluate_health).
    std::vector<std::string> unreadable;
};

// Pure evaluation: variables[i] belongs to names[i] (nullptr = no variables).
// A unit marked in `unreadable` could not be read and variables[i] is what was
// last seen of it; it is judged as upsmon judges a UPS it cannot reach: last
// seen on battery, it counts as critical; otherwise it is not counted as a
// supply.
HealthReport evaluate_health(const std::vector<std::string>& names,
                             const std::vector<std::shared_ptr<const UpsVariables>>& variables,
                             bool cached, bool require_all,
                             const std::vector<bool>& unreadable = {});

// Marks `report` in forced shutdown by the emulator's latch: critical, FSD in
// front of the chassis status, the latch's reason and time.
void apply_fsd_latch(HealthReport& report, const FsdLatch& latch);

MetricValue device_value(std::string_view text);

// A value as NUT text: numbers in the JSON number form ("40.0"), texts as is.
std::string metric_text(const MetricValue& value);

}  // namespace vh
