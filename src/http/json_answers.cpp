/*
 * Turns typed state into the JSON text of the API's answers. Each renderer sizes a string, lets a
 * JsonWriter append to it and returns it, so the output order is the order of the calls. A key
 * must directly precede its value, and each begin needs its matching end. Optional parts are left
 * out or written as null, depending on the answer.
 */
#include "http/json_answers.hpp"

#include <variant>

#include "http/history_api.hpp"
#include "util/json_writer.hpp"

namespace vh::http {
namespace {

// Serves both the aggregate and the per-device maps. A value that is not a double must be a
// string: std::get would throw on a further alternative.
void write_metrics(JsonWriter& w, const MetricMap& values) {
    w.begin_object();
    for (const auto& [name, value] : values) {
        w.key(name);
        if (const double* number = std::get_if<double>(&value))
            w.number(*number);
        else
            w.string(std::get<std::string>(value));
    }
    w.end_object();
}

}  // namespace

std::string render_device_list(const std::vector<std::string>& devices, std::size_t servers) {
    std::string out;
    // An estimate that saves reallocations: each name adds 3 for two quotes and a comma, so two
    // 4-letter names give 40 + 7 + 7 = 54. Escapes may exceed it; the string then grows.
    std::size_t size = 40;
    for (const auto& name : devices) size += name.size() + 3;
    out.reserve(size);
    JsonWriter w(out);
    w.begin_object();
    w.key("devices");
    w.begin_array();
    for (const auto& name : devices) w.string(name);
    w.end_array();
    w.key("servers_polled");
    w.number(std::uint64_t{servers});
    w.end_object();
    return out;
}

std::string render_reading(const UpsReading& reading) {
    std::string out;
    std::size_t size = 48;
    // Six more per variable: four quotes, a colon and a comma. "battery.charge" with "100" counts
    // 14 + 3 + 6 = 23.
    if (reading.variables)
        for (const auto& [k, v] : *reading.variables) size += k.size() + v.size() + 6;
    if (reading.source_server) size += reading.source_server->size();
    out.reserve(size);
    JsonWriter w(out);
    w.begin_object();
    if (reading.variables) {
        for (const auto& [key, value] : *reading.variables) {
            w.key(key);
            w.string(value);
        }
    }
    if (reading.source_server) {
        w.key("_source_server");
        w.string(*reading.source_server);
    }
    // Tests presence, not truth: a present false is written as false, an absent value leaves out
    // the key.
    if (reading.cached) {
        w.key("_cached");
        w.boolean(*reading.cached);
    }
    w.end_object();
    return out;
}

std::string render_health(const HealthReport& report) {
    std::string out;
    out.reserve(256 + 512 * report.devices.size());
    JsonWriter w(out);
    w.begin_object();
    w.key("status");
    w.string(to_string(report.status));
    w.key("virtual_chassis_id");
    w.string(report.virtual_chassis_id);
    w.key("aggregate_metrics");
    write_metrics(w, report.aggregate_metrics.merged());
    w.key("lowest_device");
    w.string(report.lowest_device);
    w.key("devices");
    w.begin_array();
    for (const MetricMap& device : report.devices) write_metrics(w, device);
    w.end_array();
    w.key("warnings");
    w.begin_array();
    for (const std::string& warning : report.warnings) w.string(warning);
    w.end_array();
    w.key("cached");
    w.boolean(report.cached);
    w.key("forced_shutdown");
    w.boolean(report.forced_shutdown);
    // The reason and the time appear only during a forced shutdown. A missing time is then an
    // explicit null, so the key is there either way.
    if (report.forced_shutdown) {
        w.key("forced_shutdown_reason");
        w.string(report.forced_shutdown_reason);
        w.key("forced_shutdown_since");
        if (report.forced_shutdown_since_ms)
            w.string(format_time(*report.forced_shutdown_since_ms));
        else
            w.null();
    }
    w.end_object();
    return out;
}

}  // namespace vh::http
