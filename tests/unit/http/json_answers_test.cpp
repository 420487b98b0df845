// The JSON answers, byte for byte.
#include "http/json_answers.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace vh;
using namespace vh::http;

namespace {

using Vars = std::map<std::string, std::string>;

// Input for evaluate(): vars without a value becomes a null pointer, which is not the same as an
// empty map.
struct Device {
    std::string name;
    std::optional<Vars> vars;
};

// Splits the devices into two vectors matched by index, so each device needs one push to both,
// even without variables. The two flags are passed on in the opposite order, cached before
// require_all; both are bool, so a swap would compile unnoticed.
HealthReport evaluate(const std::vector<Device>& devices, bool require_all, bool cached = false) {
    std::vector<std::string> names;
    std::vector<std::shared_ptr<const UpsVariables>> vars;
    for (const auto& d : devices) {
        names.push_back(d.name);
        vars.push_back(d.vars ? std::make_shared<const UpsVariables>(d.vars->begin(), d.vars->end())
                              : nullptr);
    }
    return evaluate_health(names, vars, cached, require_all);
}

}  // namespace

// Member order and number format count too: "100" is written 100.0, while 1e21 keeps its exponent.
TEST(JsonAnswers, HealthExactLayout) {
    auto report = evaluate({{"a", Vars{{"ups.status", "OB \"x\""},
                                       {"battery.charge", "100"},
                                       {"battery.runtime", "1e21"}}}},
                           false, true);
    EXPECT_EQ(
        render_health(report),
        R"J({"status":"warning","virtual_chassis_id":"a","aggregate_metrics":)J"
        R"J({"battery.charge":100.0,"battery.runtime":1e21,"ups.id":"a","ups.status":"OB \"x\""},)J"
        R"J("lowest_device":"a","devices":[{"battery.charge":100.0,"battery.runtime":1e21,)J"
        R"J("ups.id":"a","ups.status":"OB \"x\""}],)J"
        R"J("warnings":["Device 'a' is not Online (Status: OB \"x\")"],"cached":true,"forced_shutdown":false})J");

    // With no devices the status is still warning, although the warnings list is empty.
    auto empty = evaluate({}, false);
    EXPECT_EQ(render_health(empty),
              R"J({"status":"warning","virtual_chassis_id":"","aggregate_metrics":)J"
              R"J({"battery.charge":101.0,"ups.status":"OL"},"lowest_device":"","devices":[],)J"
              R"J("warnings":[],"cached":false,"forced_shutdown":false})J");

    // In forced shutdown: why, and since when the gateway knows it.
    auto latched = evaluate({{"a", Vars{{"ups.status", "OL"}}}}, false);
    // The latch changes a finished report in place: the status becomes critical and FSD goes in
    // front of OL.
    apply_fsd_latch(latched, FsdLatch{"rack", "lab", "mp", "127.0.0.1", 1'700'000'000'000});
    const auto text = render_health(latched);
    EXPECT_TRUE(text.starts_with(R"J({"status":"critical",)J")) << text;
    // lowest_device follows the aggregate, so having it in the search text ties the match to the
    // aggregate and not to a device entry.
    EXPECT_NE(text.find(R"J("ups.status":"FSD OL"},"lowest_device")J"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(
        R"J("forced_shutdown":true,"forced_shutdown_reason":"FSD set on rack by mp from )J"
        R"J(127.0.0.1","forced_shutdown_since":"2023-11-14T22:13:20.000Z"})J"))
        << text;
    // Here FSD comes from the unit's own status and no latch is applied, so no start time is known
    // and since is null.
    auto reported = evaluate({{"a", Vars{{"ups.status", "FSD OL"}}}}, false);
    EXPECT_TRUE(render_health(reported).ends_with(
        R"J("forced_shutdown":true,"forced_shutdown_reason":"the units report FSD",)J"
        R"J("forced_shutdown_since":null})J"))
        << render_health(reported);
}

TEST(JsonAnswers, DeviceList) {
    EXPECT_EQ(render_device_list({}, 0), R"({"devices":[],"servers_polled":0})");
    EXPECT_EQ(render_device_list({"a\"b"}, 2), R"({"devices":["a\"b"],"servers_polled":2})");
}

TEST(JsonAnswers, Reading) {
    // One reading is changed step by step. Unset members are left out, so cached = false is
    // printed while an untouched cached is not.
    UpsReading r;
    EXPECT_EQ(render_reading(r), "{}");
    r.variables = std::make_shared<const UpsVariables>(UpsVariables{{"ups.status", "OL"}});
    r.source_server = "host:3493";
    r.cached = false;
    EXPECT_EQ(render_reading(r),
              R"({"ups.status":"OL","_source_server":"host:3493","_cached":false})");
    r.variables = nullptr;
    r.source_server.reset();
    r.cached = true;
    EXPECT_EQ(render_reading(r), R"({"_cached":true})");
}
