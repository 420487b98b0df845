#include "state/health.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "util/numbers.hpp"
#include "util/text.hpp"

namespace vh {
namespace {

using json = nlohmann::json;

constexpr double kNoRuntime = std::numeric_limits<double>::max();

// Charge or runtime of a device object: the value when it is a number.
double number_or(const json& object, const char* key, double fallback) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return fallback;
    return it->get<double>();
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

void append_value(std::string& out, const json& v);

void append_object(std::string& out, const json& object) {
    out += '{';
    bool first = true;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, it.key());
        out += ':';
        append_value(out, it.value());
    }
    out += '}';
}

void append_value(std::string& out, const json& v) {
    switch (v.type()) {
        case json::value_t::string:
            append_json_string(out, v.get_ref<const std::string&>());
            break;
        case json::value_t::number_float: {
            const double d = v.get<double>();
            // Values come from device_value and the lowest-charge/runtime
            // bookkeeping, which only ever hold finite numbers; keep the output
            // valid JSON should anything else slip in.
            out += std::isfinite(d) ? format_json_number(d) : "null";
            break;
        }
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            out += format_json_number(v.get<double>());
            break;
        case json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case json::value_t::object:
            append_object(out, v);
            break;
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                append_value(out, e);
            }
            out += ']';
            break;
        }
        default:
            out += "null";
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // Upstream texts are not guaranteed to be UTF-8; a malformed
            // sequence becomes U+FFFD so the document stays valid JSON.
            const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            if (i + n <= s.size() && is_valid_utf8(s.substr(i, n))) {
                out.append(s.data() + i, n);
                i += n;
            } else {
                out += "\xEF\xBF\xBD";
                ++i;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

json device_value(const std::string& text) {
    // A text that reads as a decimal number but overflows to infinity (1e400)
    // has no JSON number form; it stays a string, like any other text that is
    // not a finite number. The readers' "nan"/"inf" spellings are not decimal
    // numbers here and are strings for the same reason.
    if (auto v = parse_decimal(text, false); v && std::isfinite(*v)) return json(*v);
    return json(text);
}

HealthReport evaluate_health(const std::vector<std::string>& names,
                             const std::vector<std::shared_ptr<const UpsVariables>>& variables,
                             bool cached, bool require_all) {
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
    report.devices.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const UpsVariables* vars = i < variables.size() ? variables[i].get() : nullptr;

        json object = json::object();
        if (vars) {
            for (const auto& [key, text] : *vars) object[key] = device_value(text);
        }
        object["ups.id"] = name;
        report.devices.push_back(std::move(object));

        const std::string* status = nullptr;
        if (vars) {
            if (auto it = vars->find("ups.status"); it != vars->end()) status = &it->second;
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
        report.status = "ok";
    } else {
        if (first_low)
            worst = *first_low;
        else if (first_down)
            worst = *first_down;
        const bool critical = contains(worst, "LB");
        report.status = critical ? "critical" : "warning";
        if (critical && !has_word(worst, "OB")) worst = "OB " + worst;
        if (critical && !has_word(worst, "LB")) worst += " LB";
    }
    const bool forced_down = require_all ? fsd > 0
                             : online > 0 ? online_fsd == online
                                          : !names.empty() && fsd == names.size();
    if (forced_down && !has_word(worst, "FSD")) worst = worst.empty() ? "FSD" : "FSD " + worst;

    // 3. Lowest device: lowest charge, ties within 0.1 broken by runtime.
    std::string lowest_name = names.empty() ? std::string() : names.front();
    double lowest_charge = 101.0;
    double lowest_runtime = kNoRuntime;
    for (std::size_t i = 0; i < report.devices.size(); ++i) {
        const json& object = report.devices[i];
        const double charge = number_or(object, "battery.charge", 100.0);
        const double runtime = number_or(object, "battery.runtime", kNoRuntime);
        if (charge < lowest_charge) {
            lowest_name = names[i];
            lowest_charge = charge;
            lowest_runtime = runtime;
        } else if (std::fabs(charge - lowest_charge) < 0.1 && runtime < lowest_runtime) {
            lowest_name = names[i];
            lowest_runtime = runtime;
        }
    }
    report.lowest_device = lowest_name;

    // 4. Aggregate: the lowest device's object with the chassis values on top.
    json aggregate = json::object();
    for (const json& object : report.devices) {
        auto it = object.find("ups.id");
        if (it != object.end() && it->is_string() &&
            it->get_ref<const std::string&>() == lowest_name) {
            aggregate = object;
            break;
        }
    }
    aggregate["battery.charge"] = lowest_charge;
    if (lowest_runtime != kNoRuntime) aggregate["battery.runtime"] = lowest_runtime;
    aggregate["ups.status"] = worst;
    report.aggregate_metrics = std::move(aggregate);

    // 5. Chassis id.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) report.virtual_chassis_id += ',';
        report.virtual_chassis_id += names[i];
    }
    return report;
}

std::string to_json(const HealthReport& report) {
    std::string out;
    out.reserve(256 + 512 * report.devices.size());
    out += "{\"status\":";
    append_json_string(out, report.status);
    out += ",\"virtual_chassis_id\":";
    append_json_string(out, report.virtual_chassis_id);
    out += ",\"aggregate_metrics\":";
    append_value(out, report.aggregate_metrics);
    out += ",\"lowest_device\":";
    append_json_string(out, report.lowest_device);
    out += ",\"devices\":[";
    for (std::size_t i = 0; i < report.devices.size(); ++i) {
        if (i) out += ',';
        append_value(out, report.devices[i]);
    }
    out += "],\"warnings\":[";
    for (std::size_t i = 0; i < report.warnings.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, report.warnings[i]);
    }
    out += "],\"cached\":";
    out += report.cached ? "true" : "false";
    out += '}';
    return out;
}

std::string json_value_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) {
        const double d = v.get<double>();
        if (std::isfinite(d)) return format_json_number(d);
    }
    std::string out;
    append_value(out, v);
    return out;
}

}  // namespace vh
