// Rendering of the pages and the metrics from maps filled by hand.
#include <gtest/gtest.h>

#include <algorithm>

#include "http/metrics.hpp"
#include "http/pages.hpp"
#include "state/app_state.hpp"

using namespace vh;
using namespace vh::http;
using namespace std::chrono_literals;

namespace {

// The fetch time defaults to the clock's epoch, which is enough for tests that do not look at
// ages. silence keeps its default, so a test that needs one sets it afterwards.
CachedDevice entry(UpsVariables vars, Clock::time_point at = {}) {
    return CachedDevice{std::make_shared<const UpsVariables>(std::move(vars)), at};
}

// The cache snapshot the state hands out, from hand-filled maps.
std::vector<CachedUnit> units(const DeviceCache& cache, const DeviceMap& devices) {
    std::vector<CachedUnit> out;
    for (const auto& [name, e] : cache) {
        std::optional<std::size_t> server;
        // A cached name that is missing from devices is still listed, but without a server. Tests
        // use this to get a unit of unknown origin.
        if (auto it = devices.find(name); it != devices.end()) server = it->second;
        out.push_back({name, server, e.variables, e.fetched_at, e.silence});
    }
    return out;
}

std::size_t count(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    // Moves on by one character and not by the needle's length, so overlapping matches would count
    // too.
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace

// Days are the largest unit, so 400 days stay 400d, and parts that are zero are still written.
TEST(Formats, Uptime) {
    EXPECT_EQ(format_uptime(0s), "0d 0h 0m 0s");
    EXPECT_EQ(format_uptime(3h + 7min + 5s), "0d 3h 7m 5s");
    EXPECT_EQ(format_uptime(24h + 1h + 1min + 1s), "1d 1h 1m 1s");
    EXPECT_EQ(format_uptime(400 * 24h + 59s), "400d 0h 0m 59s");
}

// Text that reads wholly as a number becomes hours, minutes and seconds: 3725 is 1 * 3600 + 2 * 60
// + 5. Fractions are cut, negative values and nan give zero, and hours may grow past two digits.
// Anything else, even a number with a leading space, comes back unchanged. The largest u64,
// 18446744073709551615, is 5124095576030431 hours and 15 seconds; without that cap, converting a
// larger double to an integer would be undefined.
TEST(Formats, RuntimeCell) {
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"3725", "01:02:05"},
        {"45", "00:00:45"},
        {"360000", "100:00:00"},
        {"1e2", "00:01:40"},
        {"59.99", "00:00:59"},
        {"-5", "00:00:00"},
        {"nan", "00:00:00"},
        {"-inf", "00:00:00"},
        {"n/a", "n/a"},
        {" 600", " 600"},
        {"600s", "600s"},
        {"", ""},
        // 2^64 and above, and infinity, saturate at the largest u64 seconds.
        {"INF", "5124095576030431:00:15"},
        {"18446744073709551616", "5124095576030431:00:15"},
        {"1e300", "5124095576030431:00:15"},
    };
    for (const auto& r : rows) EXPECT_EQ(format_runtime(r.in), r.out) << r.in;
}

TEST(LandingPage, DrawsNameAndLinksStatus) {
    const std::string page(landing_page());
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("<title>VoltHaven</title>"), std::string::npos);
    for (const char* rule :
         {"body { font-family: monospace; background: #222; color: #ddd; display: flex; "
          "flex-direction: column; align-items: center; justify-content: center; height: 100vh; "
          "margin: 0; }",
          "pre { font-size: 1.2rem; }",
          "a { color: #88ccff; text-decoration: none; margin-top: 2rem; font-size: 1.5rem; }",
          "a:hover { text-decoration: underline; }"})
        EXPECT_NE(page.find(rule), std::string::npos) << rule;
    const auto pre = page.find("<pre>\n");
    const auto end = page.find("</pre>");
    // Both positions must be valid before the cut: with the start missing, pre + 6 would wrap to a
    // small offset and take unrelated text.
    ASSERT_TRUE(pre != std::string::npos && end != std::string::npos);
    // The opening marker and its line break are 6 characters, so the art starts at pre + 6.
    std::string art = page.substr(pre + 6, end - pre - 6);
    std::vector<std::string> lines;
    for (std::size_t p = 0; p < art.size();) {
        auto nl = art.find('\n', p);
        lines.push_back(art.substr(p, nl - p));
        p = nl + 1;
    }
    // Two words of five lines, each followed by a line of spaces.
    ASSERT_EQ(lines.size(), 12u);
    for (std::size_t i : {5u, 11u}) {
        EXPECT_FALSE(lines[i].empty());
        EXPECT_EQ(lines[i].find_first_not_of(' '), std::string::npos);
    }
    EXPECT_NE(page.find("</pre>\n<a href=\"/status\">View Status Page</a>"), std::string::npos);
}

TEST(StatusPage, SystemCardServersAndDevices) {
    // A fixed now makes each age exact: 59 s is still green, 60 s is already orange.
    const auto now = Clock::time_point{} + 10'000s;
    // ups10 and ups2 tell byte order from number order, since '1' sorts before '2'. UPS2 shows
    // that capitals come before small letters and that names differing only in case stay two
    // units.
    DeviceMap devices{{"ups10", 0}, {"UPS2", 1}, {"ups2", 0}};
    DeviceCache cache;
    cache["ups2"] = entry({{"ups.status", "OB DISCHRG"},
                           {"battery.charge", "87.5"},
                           {"ups.load", "23"},
                           {"battery.runtime", "3725"}},
                          now - 59s);
    cache["UPS2"] = entry({{"ups.status", "OL CHRG"}, {"battery.charge", "100"}}, now - 60s);
    cache["ups10"] = entry({{"battery.runtime", "n/a"}}, now - 3600s);
    // This name is not in devices, so its server cell is a dash. Name and status both carry markup
    // characters that must come out escaped.
    cache["<b>&x"] = entry({{"ups.status", "OL <i>"}}, now);

    // ttl keeps its default here, and the expected rows carry no stale mark even at an age of 3600
    // s.
    StatusPageInput in;
    in.version = "0.1.42";
    in.mode = "act<ive>";
    in.http_port = 8080;
    in.emulator_port = 3493;
    in.uptime = 3h + 7min + 5s;
    // The connection state has three values: true, false and none. None is shown as a plain
    // Unknown without a colour.
    in.servers = {
        {"nut-a", 3493, true, 2}, {"nut'b", 3494, false, 1}, {"nut-c", 1, std::nullopt, 0}};
    in.units = units(cache, devices);
    in.now = now;
    // Server cells count from 1 while the device map counts from 0, so UPS2 with index 1 shows 2.
    // A missing reading gives a dash, but a missing status gives Unknown in red.
    const std::string page = render_status_page(in);

    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"30\">"), std::string::npos);
    EXPECT_NE(page.find("<strong>Version:</strong> 0.1.42<br>"), std::string::npos);
    EXPECT_NE(page.find("<strong>Mode:</strong> act&lt;ive&gt;<br>"), std::string::npos);
    EXPECT_NE(page.find("<strong>HTTP Port:</strong> 8080<br>"), std::string::npos);
    EXPECT_NE(page.find("<strong>Emulator:</strong> Enabled (Port: 3493)<br>"), std::string::npos);
    EXPECT_NE(page.find("<strong>Uptime:</strong> 0d 3h 7m 5s"), std::string::npos);

    EXPECT_NE(page.find("<tbody><tr><td>1</td><td>nut-a:3493</td><td><span style='color:green'>"
                        "Connected</span></td><td>2</td></tr>"
                        "<tr><td>2</td><td>nut&#39;b:3494</td><td><span style='color:red'>"
                        "Disconnected</span></td><td>1</td></tr>"
                        "<tr><td>3</td><td>nut-c:1</td><td>Unknown</td><td>0</td></tr></tbody>"),
              std::string::npos)
        << page;

    // Byte order: "<b>&x" < "UPS2" < "ups10" < "ups2".
    const std::string rows =
        "<tbody>"
        "<tr><td>-</td><td>&lt;b&gt;&amp;x</td><td style='color:green'><strong>OL &lt;i&gt;"
        "</strong></td><td>-</td><td>-</td><td>-</td><td style='color:green'>0s ago</td></tr>"
        "<tr><td>2</td><td>UPS2</td><td style='color:green'><strong>OL CHRG</strong></td>"
        "<td>100%</td><td>-</td><td>-</td><td style='color:orange'>60s ago</td></tr>"
        "<tr><td>1</td><td>ups10</td><td style='color:red'><strong>Unknown</strong></td>"
        "<td>-</td><td>-</td><td>n/a</td><td style='color:orange'>3600s ago</td></tr>"
        "<tr><td>1</td><td>ups2</td><td style='color:red'><strong>OB DISCHRG</strong></td>"
        "<td>87.5%</td><td>23%</td><td>01:02:05</td><td style='color:green'>59s ago</td></tr>"
        "</tbody>";
    // The rows are matched as one string with both ends of the table body, so a row out of order
    // or one too many fails as well.
    EXPECT_NE(page.find(rows), std::string::npos) << page;
    // The page's own emphasis uses strong, so a match here would come from the unit name going out
    // unescaped.
    EXPECT_EQ(count(page, "<b>"), 0u);
    EXPECT_NE(page.find("<a href=\"/metrics\">Metrics</a> available."), std::string::npos);
}

// Units a NUT client cannot read now are marked: the server's word, or
// stale once the values have outlived their time to live.
TEST(StatusPage, StaleUnitsAreMarked) {
    const auto now = Clock::time_point{} + 10'000s;
    DeviceMap devices{{"fresh", 0}, {"old", 0}, {"silent", 0}};
    DeviceCache cache;
    cache["fresh"] = entry({{"ups.status", "OL"}}, now - 11s);
    // An age equal to the ttl of 12 s is already stale, while 11 s is not. The last status and its
    // colour stay next to the mark.
    cache["old"] = entry({{"ups.status", "OL"}}, now - 12s);
    cache["silent"] = entry({{"ups.status", "OB DISCHRG"}}, now);
    // A silence marks the unit even at age 0, and its reason is added in brackets.
    cache["silent"].silence = Silence::driver_not_connected;
    StatusPageInput in;
    in.units = units(cache, devices);
    in.now = now;
    in.ttl = 12s;
    const std::string page = render_status_page(in);
    EXPECT_NE(page.find("<td>fresh</td><td style='color:green'><strong>OL</strong></td>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<td>old</td><td style='color:green'><strong>OL</strong> "
                        "<em>stale</em></td>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<td>silent</td><td style='color:red'><strong>OB DISCHRG</strong> "
                        "<em>stale (DRIVER-NOT-CONNECTED)</em></td>"),
              std::string::npos)
        << page;
}

TEST(StatusPage, EmptyStateAndDisabledEmulator) {
    DeviceMap devices;
    DeviceCache cache;
    // emulator_port is left unset, and that is what the page shows as Disabled.
    StatusPageInput in;
    in.version = "0.1.42";
    in.mode = "passive";
    in.units = units(cache, devices);
    const std::string page = render_status_page(in);
    EXPECT_NE(page.find("<strong>Emulator:</strong> Disabled<br>"), std::string::npos);
    // The server table and the device table are both drawn with an empty body instead of being
    // left out.
    EXPECT_EQ(count(page, "<tbody></tbody>"), 2u);
    EXPECT_EQ(count(page, "<tr>"), 2u);  // the two header rows only
}

// Lines follow the metric table, not the order of the map. Values are parsed and written anew: 1e3
// becomes 1000, 0230 becomes 230, 13.60 becomes 13.6, and -0 keeps its sign. battery.runtime gives
// no line, because its leading space makes it no number, and device.model has no metric. The
// status is text, so it goes into a label beside the constant value 1.
TEST(Metrics, LinesInTableOrder) {
    DeviceMap devices{{"ups1", 0}};
    DeviceCache cache;
    cache["ups1"] = entry({{"ups.realpower", "120"},
                           {"ups.load", "1e3"},
                           {"output.voltage", "0230"},
                           {"input.voltage", "13.60"},
                           {"battery.voltage", "-0"},
                           {"battery.runtime", " 600"},
                           {"battery.charge", "100"},
                           {"ups.status", "OL"},
                           {"device.model", "x"}});
    std::vector<NutServerSettings> servers{{"nut-a", 3493}};
    EXPECT_EQ(render_metrics(units(cache, devices), servers),
              "volthaven_battery_charge{device=\"ups1\",server=\"nut-a:3493\"} 100\n"
              "volthaven_battery_voltage{device=\"ups1\",server=\"nut-a:3493\"} -0\n"
              "volthaven_input_voltage{device=\"ups1\",server=\"nut-a:3493\"} 13.6\n"
              "volthaven_output_voltage{device=\"ups1\",server=\"nut-a:3493\"} 230\n"
              "volthaven_ups_load{device=\"ups1\",server=\"nut-a:3493\"} 1000\n"
              "volthaven_ups_realpower{device=\"ups1\",server=\"nut-a:3493\"} 120\n"
              "volthaven_ups_status_info{device=\"ups1\",server=\"nut-a:3493\",status=\"OL\"} "
              "1\n");
}

TEST(Metrics, ServersOnOneHostAreToldApartAndTheSiteLabelsEverySeries) {
    // Two upsd on one host, each with a unit called ups1 (the gateway names
    // the second one apart), and one on an IPv6 address.
    DeviceMap devices{{"ups1", 0}, {"ups1-b", 1}, {"v6", 2}};
    DeviceCache cache;
    cache["ups1"] = entry({{"battery.charge", "90"}, {"ups.status", "OL"}});
    cache["ups1-b"] = entry({{"battery.charge", "80"}, {"ups.status", "OB"}});
    cache["v6"] = entry({{"ups.load", "5"}});
    std::vector<NutServerSettings> servers{{"127.0.0.1", 3493}, {"127.0.0.1", 3494}, {"::1", 1}};
    auto list = units(cache, devices);  // by name: the snapshot's order is the state's
    // The page is compared whole, so the units need a fixed order before they are rendered.
    std::sort(list.begin(), list.end(),
              [](const CachedUnit& x, const CachedUnit& y) { return x.name < y.name; });
    // site stands after device and server but before status, and its quotes are escaped with a
    // backslash.
    const std::string page = render_metrics(list, servers, std::string("paris \"nord\""));
    EXPECT_EQ(page,
              "volthaven_battery_charge{device=\"ups1\",server=\"127.0.0.1:3493\","
              "site=\"paris \\\"nord\\\"\"} 90\n"
              "volthaven_ups_status_info{device=\"ups1\",server=\"127.0.0.1:3493\","
              "site=\"paris \\\"nord\\\"\",status=\"OL\"} 1\n"
              "volthaven_battery_charge{device=\"ups1-b\",server=\"127.0.0.1:3494\","
              "site=\"paris \\\"nord\\\"\"} 80\n"
              "volthaven_ups_status_info{device=\"ups1-b\",server=\"127.0.0.1:3494\","
              "site=\"paris \\\"nord\\\"\",status=\"OB\"} 1\n"
              "volthaven_ups_load{device=\"v6\",server=\"[::1]:1\",site=\"paris \\\"nord\\\"\"} "
              "5\n");
}

// A host with colons gets brackets, zone part included. Without them ::1 and 3493 would join to
// ::1:3493, which itself reads as an address. An empty host is not refused: the label is then just
// the colon and the port.
TEST(Metrics, ServerLabel) {
    struct Row {
        const char* host;
        std::uint16_t port;
        const char* want;
    } rows[] = {
        {"127.0.0.1", 3493, "127.0.0.1:3493"},
        {"nut.example.net", 1, "nut.example.net:1"},
        {"::1", 3493, "[::1]:3493"},
        {"fe80::1%eth0", 65535, "[fe80::1%eth0]:65535"},
        {"", 0, ":0"},
    };
    for (const auto& r : rows) EXPECT_EQ(server_label(r.host, r.port), r.want) << r.host;
}

TEST(Metrics, GatewayIdentity) {
    // The 42 ms past a whole second test the zero padding: the fraction must be .042, since .42
    // would mean 420 ms.
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000042));
    EXPECT_EQ(render_gateway_metrics("0.1.42", at),
              "# HELP volthaven_build_info The running build, as a label; value 1\n"
              "# TYPE volthaven_build_info gauge\n"
              "volthaven_build_info{version=\"0.1.42\"} 1\n"
              "# HELP volthaven_config_last_reload_success Whether the last configuration load "
              "succeeded\n"
              "# TYPE volthaven_config_last_reload_success gauge\n"
              "volthaven_config_last_reload_success 1\n"
              "# HELP volthaven_config_last_reload_timestamp_seconds When the configuration in "
              "use was loaded\n"
              "# TYPE volthaven_config_last_reload_timestamp_seconds gauge\n"
              "volthaven_config_last_reload_timestamp_seconds 1700000000.042\n");
    // The quote in the version and the line break in the site must both be escaped; a raw line
    // break would end the sample in the middle of its labels. site follows version in the first
    // metric and is the only label of the other two.
    const std::string sited = render_gateway_metrics("1.0\"x", at, std::string("a\nb"));
    EXPECT_NE(sited.find("volthaven_build_info{version=\"1.0\\\"x\",site=\"a\\nb\"} 1\n"),
              std::string::npos)
        << sited;
    EXPECT_NE(sited.find("volthaven_config_last_reload_success{site=\"a\\nb\"} 1\n"),
              std::string::npos)
        << sited;
    EXPECT_NE(sited.find("volthaven_config_last_reload_timestamp_seconds{site=\"a\\nb\"} "
                         "1700000000.042\n"),
              std::string::npos)
        << sited;
}

// Only lines that parse as samples change; comments, empty lines and garbage pass through. site
// goes in front of existing labels with a comma, but without one when the braces are empty. Braces
// and spaces inside quoted label values must not be taken for the end of the labels, and a
// timestamp after the value is kept.
TEST(Metrics, SiteAddedToEverySampleOfAnotherPage) {
    struct Row {
        const char* page;
        const char* want;
    } rows[] = {
        {"", ""},
        {"# HELP x_total Help {with} braces\n# TYPE x_total counter\n",
         "# HELP x_total Help {with} braces\n# TYPE x_total counter\n"},
        {"x_total 3\n", "x_total{site=\"s\"} 3\n"},
        {"x_total{} 3\n", "x_total{site=\"s\"} 3\n"},
        {"x_total{kind=\"a b\",k2=\"{ }\"} 3\n", "x_total{site=\"s\",kind=\"a b\",k2=\"{ }\"} 3\n"},
        {"x 1.5 1700000000000\n\ny{a=\"1\"} 2",
         "x{site=\"s\"} 1.5 1700000000000\n\ny{site=\"s\",a=\"1\"} 2"},
        {"garbage\n", "garbage\n"},
    };
    for (const auto& r : rows) {
        // The text already in the string proves that the call appends and does not overwrite.
        std::string out = "kept\n";
        append_with_site(out, r.page, std::string("s"));
        EXPECT_EQ(out, std::string("kept\n") + r.want) << r.page;
        std::string bare = "kept\n";
        // Without a site the page is added byte for byte, even when its last line has no line end.
        append_with_site(bare, r.page, std::nullopt);
        EXPECT_EQ(bare, std::string("kept\n") + r.page);
    }
}

TEST(Metrics, SpecialValuesUnknownServerAndEscaping) {
    // Index 7 lies past the single server, so the label must be unknown instead of a read beyond
    // the list. A unit with no entry in devices gets the same label.
    DeviceMap devices{{"bad-index", 7}};
    DeviceCache cache;
    // nan and -Infinity count as numbers and give lines, written NaN and -inf. An empty status
    // still gives its info line, with an empty label.
    cache["bad-index"] =
        entry({{"battery.charge", "nan"}, {"battery.runtime", "-Infinity"}, {"ups.status", ""}});
    // The name holds a quote, a backslash and a line break, and each needs its own escape in a
    // label value. The load of 1e21 is written out in full digits, without an exponent.
    cache["q\"b\\n\nx"] = entry({{"ups.load", "1e21"}, {"ups.status", "OB \"LB\""}});
    cache["nothing"] = entry({{"device.model", "y"}});
    std::vector<NutServerSettings> servers{{"nut-a", 3493}};
    const std::string page = render_metrics(units(cache, devices), servers);
    EXPECT_NE(page.find("volthaven_battery_charge{device=\"bad-index\",server=\"unknown\"} NaN\n"),
              std::string::npos);
    EXPECT_NE(
        page.find("volthaven_battery_runtime{device=\"bad-index\",server=\"unknown\"} -inf\n"),
        std::string::npos);
    EXPECT_NE(
        page.find(
            "volthaven_ups_status_info{device=\"bad-index\",server=\"unknown\",status=\"\"} 1\n"),
        std::string::npos);
    EXPECT_NE(page.find("volthaven_ups_load{device=\"q\\\"b\\\\n\\nx\",server=\"unknown\"} "
                        "1000000000000000000000\n"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find(",status=\"OB \\\"LB\\\"\"} 1\n"), std::string::npos);
    EXPECT_EQ(page.find("nothing"), std::string::npos);
    // Three lines for bad-index (charge, runtime, status) and two for the quoted name (load,
    // status) make 5. A raw line break left in the name would raise the count.
    EXPECT_EQ(count(page, "\n"), 5u);
}

TEST(Metrics, EmptyCacheIsEmptyPage) {
    // Without units there are no HELP or TYPE lines either, so the page is an empty string.
    EXPECT_EQ(render_metrics({}, {}), "");
}
