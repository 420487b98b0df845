/*
 * Checks how a group of UPS devices is rolled up into one health verdict, and how raw variable
 * text becomes a number or stays text. The group tests are table driven: a row supplies device
 * names and variables, evaluate_health turns them into a report, and the loop compares verdict,
 * warnings, lowest device and aggregate values with the row. The aggregate is read both through
 * its typed fields and through the map from merged(), so the two views must agree. The last two
 * tests call the value conversion and the number formatting directly, without a report. Rows and
 * tests share no state, so they can be reordered or extended freely.
 */
#include "state/health.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace vh;

namespace {

using Vars = std::map<std::string, std::string>;

// One input unit for evaluate(). Names need not be unique: a later test passes two devices with
// the same name.
struct Device {
    std::string name;
    // A nullopt is handed on as a null pointer, whereas a map without ups.status is a real
    // variable set. Both are expected to give the "has unknown status" warning.
    std::optional<Vars> vars;  // nullopt: no variables at all
};

// Builds the two parallel vectors that evaluate_health takes, where index i in both means the same
// device. The flags change places on the way: here require_all comes first, but evaluate_health
// takes cached before it. Both are bool, so a mix-up would compile silently.
HealthReport evaluate(const std::vector<Device>& devices, bool require_all, bool cached = false) {
    std::vector<std::string> names;
    std::vector<std::shared_ptr<const UpsVariables>> vars;
    for (const auto& d : devices) {
        names.push_back(d.name);
        // A null entry is still pushed for a device without variables; skipping it would shift
        // later variables onto the wrong names.
        if (d.vars)
            vars.push_back(std::make_shared<const UpsVariables>(d.vars->begin(), d.vars->end()));
        else
            vars.push_back(nullptr);
    }
    return evaluate_health(names, vars, cached, require_all);
}

// Reads a metric that must exist and be numeric. A missing key throws out_of_range carrying the
// key, and a value held as text makes std::get throw bad_variant_access, so either case fails the
// test instead of passing unnoticed.
double number_at(const MetricMap& m, std::string_view key) {
    auto it = m.find(key);
    if (it == m.end()) throw std::out_of_range(std::string(key));
    return std::get<double>(it->second);
}

// Text counterpart of number_at: a value that was converted to a number throws here, so the call
// also checks the stored type.
std::string text_at(const MetricMap& m, std::string_view key) {
    auto it = m.find(key);
    if (it == m.end()) throw std::out_of_range(std::string(key));
    return std::get<std::string>(it->second);
}

}  // namespace

TEST(EvaluateHealth, Table) {
    struct Row {
        const char* what;
        std::vector<Device> devices;
        // False asks for at least one online device, true for all of them. With a at "OL" and b at
        // "OB DISCHRG" the verdict is ok for false and warning for true.
        bool require_all;
        std::string status;
        // Name of the device with the lowest charge. Charges less than 0.1 apart are a tie,
        // decided by the shorter runtime and then by the earlier position; a missing or
        // non-numeric charge counts as 100. For 50 with 600 s against 50.05 with 300 s the answer
        // is b.
        std::string lowest;
        // Stays "OL" while the rule is met, even if some device is on battery. Otherwise it is the
        // first not-online status, unless a later one carries LB: "OB" followed by "OB LB" gives
        // "OB LB".
        std::string agg_status;
        // The smallest charge of the group, which need not belong to the lowest device: in the 50
        // against 50.05 tie, b is chosen but 50.0 is expected.
        double agg_charge;
        // Runtime of the chosen device, not the minimum of the group: with charges 50 and 50.1, a
        // is chosen and its 600 is expected although b has 300.
        std::optional<double> agg_runtime;  // nullopt: key absent
        // Compared as a whole, so text and device order both matter. A warning is expected for an
        // off-line device even when the verdict is ok.
        std::vector<std::string> warnings;
    };
    // The last two rows have no devices. "Any online" then cannot be met and gives warning, while
    // "all online" holds trivially and gives ok; both expect a charge of 101.0 and an empty lowest
    // name.
    const std::vector<Row> rows = {
        {"both online",
         {{"a", Vars{{"ups.status", "OL"}}}, {"b", Vars{{"ups.status", "OL CHRG"}}}},
         false,
         "ok",
         "a",
         "OL",
         100.0,
         std::nullopt,
         {}},
        {"example, any online",
         {{"a", Vars{{"ups.status", "OL"}, {"battery.charge", "80"}}},
          {"b", Vars{{"ups.status", "OB DISCHRG"}, {"battery.charge", "40"}}}},
         false,
         "ok",
         "b",
         "OL",
         40.0,
         std::nullopt,
         {"Device 'b' is not Online (Status: OB DISCHRG)"}},
        {"example, require all",
         {{"a", Vars{{"ups.status", "OL"}, {"battery.charge", "80"}}},
          {"b", Vars{{"ups.status", "OB DISCHRG"}, {"battery.charge", "40"}}}},
         true,
         "warning",
         "b",
         "OB DISCHRG",
         40.0,
         std::nullopt,
         {"Device 'b' is not Online (Status: OB DISCHRG)"}},
        {"example, require all, low battery",
         {{"a", Vars{{"ups.status", "OL"}, {"battery.charge", "80"}}},
          {"b", Vars{{"ups.status", "OB DISCHRG LB"}, {"battery.charge", "40"}}}},
         true,
         "critical",
         "b",
         "OB DISCHRG LB",
         40.0,
         std::nullopt,
         {"Device 'b' is not Online (Status: OB DISCHRG LB)"}},
        {"first not-online status kept when it carries LB",
         {{"a", Vars{{"ups.status", "OB LB"}}}, {"b", Vars{{"ups.status", "OB"}}}},
         false,
         "critical",
         "a",
         "OB LB",
         100.0,
         std::nullopt,
         {"Device 'a' is not Online (Status: OB LB)", "Device 'b' is not Online (Status: OB)"}},
        {"a later low unit gives its own status",
         {{"a", Vars{{"ups.status", "OB"}}}, {"b", Vars{{"ups.status", "OB LB"}}}},
         false,
         "critical",
         "a",
         "OB LB",
         100.0,
         std::nullopt,
         {"Device 'a' is not Online (Status: OB)", "Device 'b' is not Online (Status: OB LB)"}},
        {"OL LB counts as online",
         {{"a", Vars{{"ups.status", "OL LB"}}}, {"b", Vars{{"ups.status", "OB"}}}},
         true,
         "warning",
         "a",
         "OB",
         100.0,
         std::nullopt,
         {"Device 'b' is not Online (Status: OB)"}},
        {"unknown status leaves worst at OL",
         {{"a", Vars{{"battery.charge", "90"}}}, {"b", std::nullopt}},
         false,
         "warning",
         "a",
         "OL",
         90.0,
         std::nullopt,
         {"Device 'a' has unknown status", "Device 'b' has unknown status"}},
        {"charge tie within 0.1 goes to the shorter runtime",
         {{"a", Vars{{"ups.status", "OL"}, {"battery.charge", "50"}, {"battery.runtime", "600"}}},
          {"b",
           Vars{{"ups.status", "OL"}, {"battery.charge", "50.05"}, {"battery.runtime", "300"}}}},
         false,
         "ok",
         "b",
         "OL",
         50.0,
         300.0,
         {}},
        {"difference of exactly 0.1 is not a tie",
         {{"a", Vars{{"ups.status", "OL"}, {"battery.charge", "50"}, {"battery.runtime", "600"}}},
          {"b",
           Vars{{"ups.status", "OL"}, {"battery.charge", "50.1"}, {"battery.runtime", "300"}}}},
         false,
         "ok",
         "a",
         "OL",
         50.0,
         600.0,
         {}},
        {"full tie keeps the earlier device",
         {{"a", Vars{{"ups.status", "OL"}, {"battery.charge", "70"}, {"battery.runtime", "300"}}},
          {"b", Vars{{"ups.status", "OL"}, {"battery.charge", "70"}, {"battery.runtime", "300"}}}},
         false,
         "ok",
         "a",
         "OL",
         70.0,
         300.0,
         {}},
        {"missing and non-numeric charge count as 100",
         {{"a", Vars{{"ups.status", "OL"}, {"battery.charge", "n/a"}, {"battery.runtime", "600"}}},
          {"b", Vars{{"ups.status", "OL"}, {"battery.charge", "100"}, {"battery.runtime", "300"}}},
          {"c", Vars{{"ups.status", "OL"}, {"battery.runtime", "100"}}}},
         false,
         "ok",
         "c",
         "OL",
         100.0,
         100.0,
         {}},
        {"runtime only on a later tied device",
         {{"a", Vars{{"ups.status", "OL"}}},
          {"b", Vars{{"ups.status", "OL"}, {"battery.runtime", "1200"}}}},
         false,
         "ok",
         "b",
         "OL",
         100.0,
         1200.0,
         {}},
        {"non-finite numbers are texts",
         {{"a",
           Vars{{"ups.status", "OL"}, {"battery.charge", "1e400"}, {"battery.runtime", "inf"}}},
          {"b", Vars{{"ups.status", "OL"}, {"battery.charge", "100"}}}},
         false,
         "ok",
         "a",
         "OL",
         100.0,
         std::nullopt,
         {}},
        {"no names, any online", {}, false, "warning", "", "OL", 101.0, std::nullopt, {}},
        {"no names, require all", {}, true, "ok", "", "OL", 101.0, std::nullopt, {}},
    };
    for (const auto& r : rows) {
        // The rows share the same assertion lines, so the row's text is attached to a failure to
        // tell which one broke.
        SCOPED_TRACE(r.what);
        auto report = evaluate(r.devices, r.require_all);
        EXPECT_EQ(to_string(report.status), r.status);
        EXPECT_EQ(report.lowest_device, r.lowest);
        EXPECT_EQ(report.warnings, r.warnings);
        // A device without variables must still get its own entry in the report. Being an ASSERT,
        // a mismatch ends the test and the remaining rows do not run.
        ASSERT_EQ(report.devices.size(), r.devices.size());
        const AggregateMetrics& typed = report.aggregate_metrics;
        EXPECT_EQ(typed.ups_status, r.agg_status);
        EXPECT_EQ(typed.battery_charge, r.agg_charge);
        EXPECT_EQ(typed.battery_runtime, r.agg_runtime);
        const MetricMap agg = typed.merged();
        EXPECT_EQ(text_at(agg, "ups.status"), r.agg_status);
        EXPECT_EQ(number_at(agg, "battery.charge"), r.agg_charge);
        if (r.agg_runtime) {
            EXPECT_EQ(number_at(agg, "battery.runtime"), *r.agg_runtime);
        } else {
            auto it = agg.find("battery.runtime");
            // A runtime held as text is accepted here: the aggregate keeps the chosen device's own
            // variables, so "inf" may remain as a string. Only a number would be wrong.
            EXPECT_FALSE(it != agg.end() && std::holds_alternative<double>(it->second));
        }
        if (!r.devices.empty()) {
            EXPECT_EQ(text_at(agg, "ups.id"), r.lowest);
        } else {
            // The two entries are the ups.status and battery.charge read above, so an empty group
            // must not carry a ups.id or a runtime.
            EXPECT_EQ(agg.size(), 2u);
        }
    }
}

// The chassis status is what upsmon acts on through a virtual UPS: whenever
// the verdict is critical it must hold both OB and LB (upsmon shuts down on
// those together, a bare LB only gives LOWBATT), and FSD from the units the
// chassis depends on must come through; otherwise it is what it always was.
TEST(EvaluateHealth, ChassisStatusForUpsmon) {
    struct Row {
        const char* what;
        // One unit each; "-" = no status; a leading "?": the unit cannot be
        // read and that is its last seen status.
        std::vector<std::string> statuses;
        // Passed on as require_all, and it also decides how FSD counts. When true, one unit with
        // FSD is enough. When false, every online unit must have it, or every unit if none is
        // online: "FSD OL", "OB", "FSD OL" is forced down, but "OL", "FSD OL" is not.
        bool strict;
        std::string verdict;
        // Exact text, word order included. Missing words are added around the copied status, OB in
        // front and LB behind, so "OBLB" becomes "OB OBLB LB". FSD goes first, and the prefix test
        // in the loop relies on that.
        std::string status;
    };
    // LB and FSD are matched differently: "OBLB" already makes the verdict critical, while "XFSD"
    // is not taken as FSD. An unreadable unit last seen on battery is treated as low, so "?OB
    // DISCHRG" alone yields "OB DISCHRG LB"; one last seen on line supplies nothing, so "OL",
    // "?OL" is a warning under the strict rule.
    const std::vector<Row> rows = {
        // Normal states: unchanged.
        {"all on line", {"OL", "OL CHRG"}, false, "ok", "OL"},
        {"one on battery, any on line", {"OL", "OB DISCHRG"}, false, "ok", "OL"},
        {"one on battery, strict", {"OL", "OB DISCHRG"}, true, "warning", "OB DISCHRG"},
        {"first unit off line power gives the status",
         {"OB DISCHRG", "OFF"},
         false,
         "warning",
         "OB DISCHRG"},
        {"OL LB is on line", {"OL LB", "OL"}, true, "ok", "OL"},
        {"no status at all", {"-", "-"}, false, "warning", "OL"},
        // Critical reads as critical.
        {"first unit low", {"OB DISCHRG LB", "OB"}, false, "critical", "OB DISCHRG LB"},
        {"later unit low", {"OB DISCHRG", "OB DISCHRG LB"}, false, "critical", "OB DISCHRG LB"},
        {"the first low unit is the one shown",
         {"OB", "OB LB RB", "OB DISCHRG LB"},
         false,
         "critical",
         "OB LB RB"},
        {"strict, low unit beside one on line", {"OL", "OB LB"}, true, "critical", "OB LB"},
        {"low without OB gets OB", {"OB", "LB"}, false, "critical", "OB LB"},
        {"LB only inside a word gets the LB word", {"OB", "OBLB"}, false, "critical", "OB OBLB LB"},
        // FSD comes through from the units the chassis depends on, and a
        // chassis in forced shutdown is critical whatever its power.
        {"strict: any unit", {"OL", "FSD OL"}, true, "critical", "FSD OL"},
        {"strict: a unit off line", {"OL", "FSD OB LB"}, true, "critical", "FSD OB LB"},
        {"strict: added in front of the chassis status",
         {"OB LB", "FSD OL"},
         true,
         "critical",
         "FSD OB LB"},
        {"any on line: one of two on line is not enough", {"OL", "FSD OL"}, false, "ok", "OL"},
        {"any on line: every unit on line",
         {"FSD OL", "OB", "FSD OL"},
         false,
         "critical",
         "FSD OL"},
        {"any on line: off-line units do not count", {"OL", "FSD OB"}, false, "ok", "OL"},
        {"none on line: every unit",
         {"FSD OB DISCHRG", "FSD OB LB"},
         false,
         "critical",
         "FSD OB LB"},
        {"none on line: one unit is not enough",
         {"OB DISCHRG", "FSD OB"},
         false,
         "warning",
         "OB DISCHRG"},
        {"FSD is a word, not a substring", {"OL XFSD"}, true, "ok", "OL"},
        // A status copied from one unit loses an FSD the rule does not carry.
        {"none on line: FSD on the first unit only is dropped from its copy",
         {"FSD OB DISCHRG", "OB DISCHRG", "OB DISCHRG"},
         false,
         "warning",
         "OB DISCHRG"},
        {"none on line: FSD on a low unit only", {"OB", "OB FSD LB"}, false, "critical", "OB LB"},
        {"strict: the copied unit's own FSD stays",
         {"FSD OB DISCHRG", "OL"},
         true,
         "critical",
         "FSD OB DISCHRG"},
        // A unit that cannot be read, as upsmon judges one: last seen on
        // battery it is critical, otherwise it is not a supply.
        {"unreadable, last seen on battery", {"?OB DISCHRG"}, false, "critical", "OB DISCHRG LB"},
        {"unreadable on battery beside one on line", {"OL", "?OB DISCHRG"}, false, "ok", "OL"},
        {"unreadable on battery, strict", {"OL", "?OB"}, true, "critical", "OB LB"},
        {"unreadable, last seen on line, is no supply",
         {"?OL", "OB DISCHRG"},
         false,
         "warning",
         "OB DISCHRG"},
        {"unreadable on line, strict", {"OL", "?OL"}, true, "warning", "OL"},
        {"unreadable without a status", {"?-", "OL"}, false, "ok", "OL"},
        {"an unreadable unit's FSD does not count", {"?FSD OL", "OL"}, false, "ok", "OL"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> names;
        std::vector<std::shared_ptr<const UpsVariables>> vars;
        std::vector<bool> unreadable;
        std::vector<std::string> want_unreadable;
        for (std::size_t i = 0; i < r.statuses.size(); ++i) {
            std::string status = r.statuses[i];
            names.push_back("u" + std::to_string(i));
            // The mark has to be recorded before it is stripped, and stripped before the "-"
            // comparison below, so that "?-" ends up as an unreadable unit with no status.
            unreadable.push_back(status.starts_with("?"));
            if (unreadable.back()) {
                status.erase(0, 1);
                want_unreadable.push_back(names.back());
            }
            // Here "-" gives an existing but empty variable set, not the null pointer that
            // evaluate() passes for a device without variables.
            vars.push_back(status == "-" ? std::make_shared<const UpsVariables>()
                                         : std::make_shared<const UpsVariables>(
                                               UpsVariables{{"ups.status", status}}));
        }
        // The fifth argument runs parallel to names and vars, one flag per unit. evaluate() has no
        // way to pass it, so this test calls evaluate_health directly.
        auto report = evaluate_health(names, vars, false, r.strict, unreadable);
        EXPECT_EQ(report.unreadable, want_unreadable);
        EXPECT_EQ(to_string(report.status), r.verdict);
        EXPECT_EQ(report.aggregate_metrics.ups_status, r.status);
        // The report says so exactly when the chassis status carries FSD.
        EXPECT_EQ(report.forced_shutdown, r.status.rfind("FSD", 0) == 0);
    }
    // An empty chassis has no unit to report FSD.
    EXPECT_EQ(evaluate({}, false).aggregate_metrics.ups_status, "OL");
}

// Both devices share a name and a charge of 35, and neither has a numeric runtime, so the tie
// falls to the first. Its extra variables then show which object the aggregate was copied from.
TEST(EvaluateHealth, DeviceObjectsAndAggregateCopy) {
    auto report = evaluate({{"ups1", Vars{{"ups.status", "OL"},
                                          {"device.serial", "0230"},
                                          {"ups.firmware", "1.2"},
                                          {"driver.version", "1.2.3"},
                                          {"ups.id", "own-id"},
                                          {"battery.charge", "35"},
                                          {"battery.runtime", "bad"}}},
                            {"ups1", Vars{{"ups.status", "OB"}, {"battery.charge", "35"}}}},
                           false, true);
    // The id is the names joined by commas in input order, with duplicates kept.
    EXPECT_EQ(report.virtual_chassis_id, "ups1,ups1");
    EXPECT_TRUE(report.cached);
    ASSERT_EQ(report.devices.size(), 2u);
    const MetricMap& d = report.devices[0];
    // Numeric-looking text is converted whatever the variable means, so the serial "0230" loses
    // its leading zero and is stored as 230.0.
    EXPECT_EQ(number_at(d, "device.serial"), 230.0);
    EXPECT_EQ(number_at(d, "ups.firmware"), 1.2);
    EXPECT_EQ(text_at(d, "driver.version"), "1.2.3");
    EXPECT_EQ(text_at(d, "ups.id"), "ups1");  // the name replaces the device's own ups.id
    // The aggregate starts from the first object of the lowest name and keeps
    // its other variables, including a non-numeric runtime left untouched.
    const MetricMap agg = report.aggregate_metrics.merged();
    // The second device has no serial, so finding it here proves that the copy came from the
    // first.
    EXPECT_EQ(number_at(agg, "device.serial"), 230.0);
    EXPECT_EQ(text_at(agg, "battery.runtime"), "bad");
    EXPECT_EQ(text_at(agg, "ups.status"), "OL");
}

// The whole text must form a finite decimal number, otherwise it stays text. "5." and ".5" pass,
// but the leading space in " 600" does not, "1e400" is too large for a double, and spelled-out
// values such as "nan" or "Infinity" are refused.
TEST(DeviceValue, NumbersAndTexts) {
    struct Row {
        const char* text;
        std::optional<double> number;
    } rows[] = {
        {"100", 100.0},  {"-2.5", -2.5},  {"5.", 5.0}, {".5", 0.5},  {"0230", 230.0},
        {"1E3", 1000.0}, {"OL CHRG", {}}, {"", {}},    {" 600", {}}, {"12:30", {}},
        {"1.2.3", {}},   {"1e400", {}},   {"nan", {}}, {"-inf", {}}, {"Infinity", {}},
    };
    for (const auto& r : rows) {
        MetricValue v = device_value(r.text);
        if (r.number) {
            // ASSERT rather than EXPECT, because std::get on the wrong alternative below would
            // throw before the row's text could be reported.
            ASSERT_TRUE(std::holds_alternative<double>(v)) << r.text;
            EXPECT_EQ(std::get<double>(v), *r.number) << r.text;
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(v)) << r.text;
            // Refused text must come back unchanged, so " 600" keeps its space and an empty string
            // stays empty.
            EXPECT_EQ(std::get<std::string>(v), r.text);
        }
    }
}

// A whole number keeps one decimal, so 100 prints as "100.0", and 13.6 prints without binary
// rounding digits. Text passes through without quotes.
TEST(HealthReport, MetricText) {
    EXPECT_EQ(metric_text(MetricValue(100.0)), "100.0");
    EXPECT_EQ(metric_text(MetricValue(13.6)), "13.6");
    EXPECT_EQ(metric_text(MetricValue(std::string("OL CHRG"))), "OL CHRG");
}
