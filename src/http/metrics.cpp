#include "http/metrics.hpp"

#include <array>
#include <utility>

#include "util/numbers.hpp"

namespace vh::http {
namespace {

struct Metric {
    std::string_view prefix;  // "volthaven_<name>{device=\""
    const char* variable;
};

constexpr std::array<Metric, 7> kMetrics{{
    {"volthaven_battery_charge{device=\"", "battery.charge"},
    {"volthaven_battery_runtime{device=\"", "battery.runtime"},
    {"volthaven_battery_voltage{device=\"", "battery.voltage"},
    {"volthaven_input_voltage{device=\"", "input.voltage"},
    {"volthaven_output_voltage{device=\"", "output.voltage"},
    {"volthaven_ups_load{device=\"", "ups.load"},
    {"volthaven_ups_realpower{device=\"", "ups.realpower"},
}};

}  // namespace

void append_label_value(std::string& out, std::string_view value) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c != '\\' && c != '"' && c != '\n') continue;
        out.append(value.data() + start, i - start);
        out += '\\';
        out += c == '\n' ? 'n' : c;
        start = i + 1;
    }
    out.append(value.data() + start, value.size() - start);
}

std::string render_metrics(const std::vector<CachedUnit>& units,
                           const std::vector<NutServerSettings>& servers) {
    std::string out;
    out.reserve(units.size() * 800);
    // The label part shared by every line of one device: device="...",server="..."
    std::string labels;
    for (const CachedUnit& entry : units) {
        const std::string& name = entry.name;
        std::string_view server = "unknown";
        if (entry.server && *entry.server < servers.size()) server = servers[*entry.server].host;
        labels.clear();
        append_label_value(labels, name);
        labels += "\",server=\"";
        append_label_value(labels, server);
        labels += '"';

        if (!entry.variables) continue;
        const UpsVariables& vars = *entry.variables;
        for (const Metric& m : kMetrics) {
            auto it = vars.find(m.variable);
            if (it == vars.end()) continue;
            auto value = parse_decimal(it->second, true);
            if (!value) continue;
            out += m.prefix;
            out += labels;
            out += "} ";
            out += format_plain_number(*value);
            out += '\n';
        }
        if (auto it = vars.find("ups.status"); it != vars.end()) {
            out += "volthaven_ups_status_info{device=\"";
            out += labels;
            out += ",status=\"";
            append_label_value(out, it->second);
            out += "\"} 1\n";
        }
    }
    return out;
}

}  // namespace vh::http
