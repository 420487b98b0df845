/*
 * Builds the landing page and the status page as HTML text. The landing page is a constant;
 * render_status_page appends to one string in page order: the fixed head, the system card, forced
 * shutdowns if there are any, servers, devices and the fixed tail. Names, hosts and variable
 * values pass through append_escaped before they join the markup. No clock is read here: ages come
 * from the `now` and `fetched_at` of the input, so the same input gives the same ages.
 */
#include "http/pages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "http/history_api.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace vh::http {
namespace {

// A raw string, so the backslashes and quotes of the ASCII art stand as they are; only the closing
// parenthesis followed by PAGE and a quote ends it.
constexpr std::string_view kLandingPage = R"PAGE(<!DOCTYPE html>
<html>
<head>
<title>VoltHaven</title>
<style>
body { font-family: monospace; background: #222; color: #ddd; display: flex; flex-direction: column; align-items: center; justify-content: center; height: 100vh; margin: 0; }
pre { font-size: 1.2rem; }
a { color: #88ccff; text-decoration: none; margin-top: 2rem; font-size: 1.5rem; }
a:hover { text-decoration: underline; }
</style>
</head>
<body>
<pre>
__     __   ___    _       _____
\ \   / /  / _ \  | |     |_   _|
 \ \ / /  | | | | | |       | |
  \ V /   | |_| | | |___    | |
   \_/     \___/  |_____|   |_|
                                 
 _   _      _     __     __  _____   _   _
| | | |    / \    \ \   / / | ____| | \ | |
| |_| |   / _ \    \ \ / /  |  _|   |  \| |
|  _  |  / ___ \    \ V /   | |___  | |\  |
|_| |_| /_/   \_\    \_/    |_____| |_| \_|
                                           
</pre>
<a href="/status">View Status Page</a>
</body>
</html>
)PAGE";

// Leaves the body element open for render_status_page to fill; kStatusTail closes it. The refresh
// interval of 30 seconds is repeated as text in that tail, so the two must be changed together.
constexpr std::string_view kStatusHead = R"PAGE(<!DOCTYPE html>
<html>
<head>
<title>VoltHaven Status</title>
<meta http-equiv="refresh" content="30">
<style>
body { font-family: sans-serif; max-width: 1000px; margin: 2rem auto; line-height: 1.6; background: #f4f4f4; color: #333; }
h1, h2 { border-bottom: 2px solid #ddd; padding-bottom: 0.5rem; color: #444; }
table { width: 100%; border-collapse: collapse; margin-bottom: 2rem; background: #fff; box-shadow: 0 1px 3px rgba(0,0,0,0.1); }
th, td { text-align: left; padding: 0.75rem; border-bottom: 1px solid #eee; }
th { background: #eee; font-weight: bold; }
tr:hover { background: #f9f9f9; }
.card { background: #fff; border: 1px solid #ddd; border-radius: 4px; padding: 1rem; margin-bottom: 1rem; box-shadow: 0 1px 3px rgba(0,0,0,0.1); }
.footer { text-align: center; color: #777; margin-top: 2rem; }
</style>
</head>
<body>
<h1>VoltHaven Status</h1>
)PAGE";

constexpr std::string_view kStatusTail = R"PAGE(<div class="footer">
<p><small>Auto-refreshing every 30s. <a href="/metrics">Metrics</a> available. <a href="/dashboard">Dashboard</a> with history.</small></p>
</div>
</body>
</html>
)PAGE";

void append_escaped(std::string& out, std::string_view text) {
    out += html_escape(text);
}

// A variable's text followed by "%", or "-" when the variable is missing.
void append_percent_cell(std::string& out, const UpsVariables& vars, const char* key) {
    // The value is shown as text and never parsed, so a variable that holds something other than a
    // number still appears, escaped, before the percent sign.
    out += "<td>";
    if (auto it = vars.find(key); it != vars.end()) {
        append_escaped(out, it->second);
        out += '%';
    } else {
        out += '-';
    }
    out += "</td>";
}

}  // namespace

// The view points at a constant with static storage, so it stays valid for the whole run and
// nothing is copied.
std::string_view landing_page() {
    return kLandingPage;
}

std::string format_uptime(std::chrono::seconds uptime) {
    // Clamps before the cast to unsigned; a negative uptime of -1 would otherwise wrap to an
    // enormous number of days.
    const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(0, uptime.count()));
    // Each remainder removes the larger units. For 90061 seconds: one day leaves 3661, which is
    // one hour, one minute and one second.
    return fmt::format("{}d {}h {}m {}s", total / 86400, total % 86400 / 3600, total % 3600 / 60,
                       total % 60);
}

std::string format_runtime(std::string_view text) {
    const auto value = parse_decimal(text, true);
    if (!value) return std::string(text);
    const double v = *value;
    std::uint64_t secs;
    // Converting NaN, a negative number below -1 or a value too large for the type to an integer
    // is undefined behaviour, so these cases are settled before the cast below. Zero, negative
    // numbers and NaN all show as 00:00:00.
    if (std::isnan(v) || v <= 0) {
        secs = 0;
    } else if (v >= 18446744073709551616.0) {  // 2^64 and infinity saturate
        secs = std::numeric_limits<std::uint64_t>::max();
    } else {
        secs = static_cast<std::uint64_t>(v);  // truncates toward zero
    }
    // 3725.9 has been cut to 3725 and prints as 01:02:05. The width of two is a minimum, so 360000
    // seconds print as 100:00:00.
    return fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs % 3600 / 60, secs % 60);
}

std::string render_status_page(const StatusPageInput& in) {
    std::string out;
    const std::size_t rows = in.servers.size() + in.units.size();
    // An estimate that saves reallocations, not a limit: two servers and three units reserve 1024
    // + 5 * 320 = 2624 bytes beyond the head and tail. The string still grows if the rows turn out
    // longer.
    out.reserve(kStatusHead.size() + kStatusTail.size() + 1024 + 320 * rows);
    out += kStatusHead;

    out += "<div class=\"card\">\n<h2>System</h2>\n";
    out += "<strong>Version:</strong> ";
    append_escaped(out, in.version);
    out += "<br>\n<strong>Mode:</strong> ";
    append_escaped(out, in.mode);
    out += "<br>\n<strong>HTTP Port:</strong> ";
    out += std::to_string(in.http_port);
    out += "<br>\n<strong>Emulator:</strong> ";
    if (in.emulator_port)
        out += "Enabled (Port: " + std::to_string(*in.emulator_port) + ")";
    else
        out += "Disabled";
    out += "<br>\n<strong>Uptime:</strong> ";
    out += format_uptime(in.uptime);
    out += "\n</div>\n";

    // Shown first: machines fed by these entries are being shut down, and
    // ones that boot now would shut down again.
    if (!in.forced_shutdowns.empty()) {
        out +=
            "<h2 style='color:red'>Forced Shutdown</h2>\n<table>\n"
            "<thead><tr><th>UPS</th><th>Reason</th><th>Since</th></tr></thead>\n<tbody>";
        for (const FsdLatch& latch : in.forced_shutdowns) {
            out += "<tr><td style='color:red'><strong>";
            append_escaped(out, latch.entry);
            out += "</strong></td><td>";
            append_escaped(out, latch.reason());
            out += "</td><td>";
            out += format_time(latch.since_ms);
            out += "</td></tr>";
        }
        out += "</tbody>\n</table>\n";
    }

    out +=
        "<h2>Backend Servers</h2>\n<table>\n"
        "<thead><tr><th>ID</th><th>Host</th><th>Status</th><th>Devices</th></tr></thead>\n"
        "<tbody>";
    // The ID is the position in `servers` plus one. The device table adds one to a unit's server
    // index in the same way, so the order of this vector must match those indexes or devices will
    // point at the wrong row.
    for (std::size_t i = 0; i < in.servers.size(); ++i) {
        const ServerRow& s = in.servers[i];
        out += "<tr><td>";
        out += std::to_string(i + 1);
        out += "</td><td>";
        append_escaped(out, s.host);
        out += ':';
        out += std::to_string(s.port);
        out += "</td><td>";
        // The optional itself is tested before its value, since an empty one must not be
        // dereferenced.
        if (!s.connected)
            out += "Unknown";
        else if (*s.connected)
            out += "<span style='color:green'>Connected</span>";
        else
            out += "<span style='color:red'>Disconnected</span>";
        out += "</td><td>";
        out += std::to_string(s.devices);
        out += "</td></tr>";
    }
    out += "</tbody>\n</table>\n";

    out +=
        "<h2>Cached Devices</h2>\n<table>\n"
        "<thead><tr><th>Server</th><th>Device Name</th><th>Status</th><th>Charge</th>"
        "<th>Load</th><th>Runtime</th><th>Last Updated</th></tr></thead>\n"
        "<tbody>";
    {
        // Sorts pointers so that the const input stays untouched and no unit is copied. They point
        // into `in.units`, which does not change during rendering.
        std::vector<const CachedUnit*> entries;
        entries.reserve(in.units.size());
        for (const auto& e : in.units) entries.push_back(&e);
        // Byte order: std::string compares as unsigned chars.
        std::sort(entries.begin(), entries.end(),
                  [](const auto* a, const auto* b) { return a->name < b->name; });
        // Stands in for a null `variables` pointer, so such a unit takes the same path as the
        // others and shows Unknown for its status and "-" for charge, load and runtime.
        static const UpsVariables kNoVariables;
        for (const auto* e : entries) {
            const std::string& name = e->name;
            const UpsVariables& vars = e->variables ? *e->variables : kNoVariables;

            out += "<tr><td>";
            if (e->server)
                out += std::to_string(*e->server + 1);
            else
                out += '-';
            out += "</td><td>";
            append_escaped(out, name);
            out += "</td>";

            auto status_it = vars.find("ups.status");
            std::string_view status =
                status_it != vars.end() ? std::string_view(status_it->second) : "Unknown";
            out += "<td style='color:";
            // Looks for OL anywhere in the text, as a status may hold several words: "OL CHRG" is
            // green, while "OB DISCHRG" and the fallback Unknown are red.
            out += status.find("OL") != std::string_view::npos ? "green" : "red";
            out += "'><strong>";
            append_escaped(out, status);
            out += "</strong>";
            // What a NUT client reads of it now: the server's word, or
            // DATA-STALE once the values have outlived their time.
            if (e->silence != Silence::none) {
                out += " <em>stale (";
                out += silence_word(e->silence);
                out += ")</em>";
            } else if (in.ttl > Clock::duration::zero() && in.now - e->fetched_at >= in.ttl) {
                out += " <em>stale</em>";
            }
            out += "</td>";

            append_percent_cell(out, vars, "battery.charge");
            append_percent_cell(out, vars, "ups.load");

            out += "<td>";
            // Escaped after formatting, because format_runtime hands back text that is not a
            // number unchanged.
            if (auto rt = vars.find("battery.runtime"); rt != vars.end())
                append_escaped(out, format_runtime(rt->second));
            else
                out += '-';
            out += "</td>";

            const auto age =
                std::chrono::duration_cast<std::chrono::seconds>(in.now - e->fetched_at).count();
            // An entry fetched after `now` was taken would have a negative age; it shows as 0s
            // ago.
            const std::int64_t secs = std::max<std::int64_t>(0, age);
            out += "<td style='color:";
            // This limit is fixed and independent of `ttl`: 59 seconds is green and 60 is orange,
            // whether or not the entry is marked stale above.
            out += secs < 60 ? "green" : "orange";
            out += "'>";
            out += std::to_string(secs);
            out += "s ago</td></tr>";
        }
    }
    out += "</tbody>\n</table>\n";

    out += kStatusTail;
    return out;
}

}  // namespace vh::http
