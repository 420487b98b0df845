/*
 * Builds the text of the metrics page by appending to strings: samples per unit, the gateway's own
 * lines, and a pass that adds the site label to text already rendered. Label values from outside
 * go through one escaping function, since a raw quote or line feed would break the line format.
 * Label parts that repeat are built once and reused. Nothing is kept between calls.
 */
#include "http/metrics.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "util/numbers.hpp"

namespace vh::http {
namespace {

struct Metric {
    // Ends inside the open quote of the device label, so the escaped device name has to follow
    // directly.
    std::string_view prefix;  // "volthaven_<name>{device=\""
    const char* variable;
};

// Lines come out in this order for each unit. The array size must match the entries: with too few,
// the rest would have a null `variable`, which the lookup cannot take.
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

// Copies unescaped runs whole; `start` is the first byte not yet copied. For a"b, the quote at
// index 1 appends a, then \", and sets `start` to 2; the final append adds b. A line feed becomes
// a backslash and the letter n, as a raw one would end the sample line.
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

std::string server_label(std::string_view host, std::uint16_t port) {
    // A host name or IPv4 address has no colon, so one marks an IPv6 address, whose own colons
    // would blur into the port without brackets.
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::string render_metrics(const std::vector<CachedUnit>& units,
                           const std::vector<NutServerSettings>& servers,
                           const std::optional<std::string>& site) {
    std::string out;
    out.reserve(units.size() * 800);
    // Each server's label, made once per page rather than once per unit.
    std::vector<std::string> server_labels;
    server_labels.reserve(servers.size());
    for (const auto& s : servers) server_labels.push_back(server_label(s.host, s.port));
    // The label part shared by every line of one device:
    // device="...",server="..."[,site="..."]
    std::string labels;
    for (const CachedUnit& entry : units) {
        const std::string& name = entry.name;
        std::string_view server = "unknown";
        // `entry.server` is an index into `servers`, and `server_labels` runs parallel to it. An
        // absent or out-of-range index keeps "unknown". The view points into `server_labels`,
        // which must stay unchanged during the loop.
        if (entry.server && *entry.server < servers.size()) server = server_labels[*entry.server];
        // Starts inside the quote that the metric's prefix opened and stops before the closing
        // brace, so that the status line can add a label. Unit ups1 on host nut gives
        // ups1",server="nut:3493".
        labels.clear();
        append_label_value(labels, name);
        labels += "\",server=\"";
        append_label_value(labels, server);
        labels += '"';
        if (site) {
            labels += ",site=\"";
            append_label_value(labels, *site);
            labels += '"';
        }

        // A unit without variables adds no lines at all.
        if (!entry.variables) continue;
        const UpsVariables& vars = *entry.variables;
        for (const Metric& m : kMetrics) {
            auto it = vars.find(m.variable);
            if (it == vars.end()) continue;
            // A value that does not parse as a number drops its own line only; the unit's other
            // metrics still appear.
            auto value = parse_decimal(it->second, true);
            if (!value) continue;
            out += m.prefix;
            out += labels;
            out += "} ";
            out += format_plain_number(*value);
            out += '\n';
        }
        // The status is text and a sample needs a number, so the text goes into a label and the
        // value is a constant 1.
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

std::string render_gateway_metrics(std::string_view version,
                                   std::chrono::system_clock::time_point config_loaded_at,
                                   const std::optional<std::string>& site) {
    std::string site_label;
    if (site) {
        site_label = "site=\"";
        append_label_value(site_label, *site);
        site_label += '"';
    }
    // The whole label set for metrics with no other label: {site="lab"} for site lab, or nothing
    // without a site.
    const std::string bare = site ? "{" + site_label + "}" : std::string();
    std::string out;
    out += "# HELP volthaven_build_info The running build, as a label; value 1\n";
    out += "# TYPE volthaven_build_info gauge\n";
    out += "volthaven_build_info{version=\"";
    append_label_value(out, version);
    // Closes the quote of the version label first. Version 1.2 at site lab ends as
    // {version="1.2",site="lab"} 1.
    out += site ? "\"," + site_label + "} 1\n" : std::string("\"} 1\n");
    // The configuration is read once, before the service starts: a failed
    // read stops the start, so the running one always succeeded.
    out +=
        "# HELP volthaven_config_last_reload_success Whether the last configuration load "
        "succeeded\n";
    out += "# TYPE volthaven_config_last_reload_success gauge\n";
    out += "volthaven_config_last_reload_success" + bare + " 1\n";
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(config_loaded_at.time_since_epoch())
            .count();
    out +=
        "# HELP volthaven_config_last_reload_timestamp_seconds When the configuration in use "
        "was loaded\n";
    out += "# TYPE volthaven_config_last_reload_timestamp_seconds gauge\n";
    // Seconds with three decimals, from integers. The zero padding matters: 1005 ms is 1.005, and
    // without it would read 1.5.
    out += fmt::format("volthaven_config_last_reload_timestamp_seconds{} {}.{:03}\n", bare,
                       ms / 1000, ms % 1000);
    return out;
}

// Adds the label without looking for an existing one, so `page` must not carry the site already,
// as the output of the renderers above does when they are given a site.
void append_with_site(std::string& out, std::string_view page,
                      const std::optional<std::string>& site) {
    if (!site) {
        out += page;
        return;
    }
    std::string label = "site=\"";
    append_label_value(label, *site);
    label += '"';
    while (!page.empty()) {
        const auto end = page.find('\n');
        // The line keeps its line feed, so copying it preserves the layout. A last line without
        // one is taken whole; npos + 1 would wrap to 0, giving an empty line and a loop that never
        // ends.
        const std::string_view line =
            page.substr(0, end == std::string_view::npos ? page.size() : end + 1);
        page.remove_prefix(line.size());
        if (line.empty() || line[0] == '#' || line[0] == '\n') {
            out += line;
            continue;
        }
        // The metric name ends at its label set or at the space before the value.
        const auto name_end = line.find_first_of("{ ");
        if (name_end == std::string_view::npos) {
            out += line;  // not a sample line: left as it is
            continue;
        }
        // The site goes in front of existing labels, so their values, which may hold spaces or
        // braces, need no parsing. With site lab, a{x="1"} 2 becomes a{site="lab",x="1"} 2, and a
        // 2 becomes a{site="lab"} 2.
        out += line.substr(0, name_end);
        if (line[name_end] == '{') {
            out += '{';
            out += label;
            // An empty set, as in a{} 2, takes no comma after the site label.
            const bool empty_set = line.size() > name_end + 1 && line[name_end + 1] == '}';
            if (!empty_set) out += ',';
            out += line.substr(name_end + 1);
        } else {
            out += '{';
            out += label;
            out += '}';
            out += line.substr(name_end);
        }
    }
}

}  // namespace vh::http
