// The naming rule and the inventory built from the servers' listings.
#include "state/inventory.hpp"

#include <gtest/gtest.h>

using namespace vh;

namespace {

NutServerSettings server(std::string host, std::uint16_t port,
                         std::optional<std::vector<std::string>> tags = {}) {
    NutServerSettings s;
    s.host = std::move(host);
    s.port = port;
    s.tags = std::move(tags);
    return s;
}

using Listing = std::optional<std::vector<std::string>>;

}  // namespace

TEST(Inventory, WithoutClashesItIsWhatDiscoveryAlwaysBuilt) {
    const std::vector<NutServerSettings> servers{
        server("a", 1), server("down", 2),
        server("b", 3, std::vector<std::string>{"rack1", "ups3"})};
    const auto plan = plan_inventory(
        servers, {Listing{{"ups1", "ups2", "ups2"}}, std::nullopt, Listing{{"ups3"}}});
    const DeviceMap devices{{"ups1", 0}, {"ups2", 0}, {"ups3", 2}};
    const TagMap tags{{"ups1", {"ups1"}},
                      {"ups2", {"ups2", "ups2"}},  // listed twice, tagged twice
                      {"ups3", {"ups3", "ups3"}},  // its own name and the server's tag "ups3"
                      {"rack1", {"ups3"}}};
    EXPECT_EQ(plan.inventory.devices, devices);
    EXPECT_EQ(plan.inventory.tags, tags);
    EXPECT_TRUE(plan.inventory.upstream_names.empty());
    EXPECT_TRUE(plan.clashes.empty());
}

TEST(Inventory, FirstServerKeepsTheBareNameLaterOnesAreQualified) {
    const std::vector<NutServerSettings> servers{
        server("127.0.0.1", 3493, std::vector<std::string>{"labA"}),
        server("localhost", 3494, std::vector<std::string>{"labB"}), server("[::1]", 3495)};
    const auto plan = plan_inventory(
        servers,
        {Listing{{"ups1", "solo"}}, Listing{{"ups1", "ups1", "other"}}, Listing{{"ups1"}}});
    const DeviceMap devices{{"ups1", 0},
                            {"solo", 0},
                            {"ups1-localhost-3494", 1},
                            {"other", 1},
                            {"ups1-_5B_3A_3A1_5D-3495", 2}};
    EXPECT_EQ(plan.inventory.devices, devices);
    // A server's tag holds its own units only.
    EXPECT_EQ(plan.inventory.tags.at("labA"), (std::vector<std::string>{"ups1", "solo"}));
    EXPECT_EQ(plan.inventory.tags.at("labB"),
              (std::vector<std::string>{"ups1-localhost-3494", "ups1-localhost-3494", "other"}));
    EXPECT_EQ(plan.inventory.tags.at("ups1"), std::vector<std::string>{"ups1"});
    EXPECT_EQ(plan.inventory.upstream_names.at("ups1-localhost-3494"), "ups1");
    EXPECT_EQ(plan.inventory.upstream_names.at("ups1-_5B_3A_3A1_5D-3495"), "ups1");
    // One clash per later server, however often it lists the name.
    const std::vector<NameClash> clashes{{"ups1", 0, 1, "ups1-localhost-3494"},
                                         {"ups1", 0, 2, "ups1-_5B_3A_3A1_5D-3495"}};
    EXPECT_EQ(plan.clashes, clashes);
    for (const auto& [name, index] : plan.inventory.devices)
        EXPECT_TRUE(is_valid_ups_name(name)) << name;
    // Each server's units with the names they have upstream.
    EXPECT_EQ(plan.units[1].front(),
              (std::pair<std::string, std::string>{"ups1", "ups1-localhost-3494"}));
}

TEST(Inventory, NamesAreStableWhateverAnswersFirstAndNeverCollide) {
    const std::vector<NutServerSettings> servers{server("a", 1), server("b", 2)};
    // The same listings give the same names every time.
    const auto once = plan_inventory(servers, {Listing{{"u"}}, Listing{{"u"}}});
    const auto again = plan_inventory(servers, {Listing{{"u"}}, Listing{{"u"}}});
    EXPECT_EQ(once.inventory.devices, again.inventory.devices);
    // A later server's own unit already called like the qualified name: the
    // qualified one gets a number, the bare one stays.
    const auto plan = plan_inventory(servers, {Listing{{"u"}}, Listing{{"u", "u-b-2"}}});
    const DeviceMap devices{{"u", 0}, {"u-b-2", 1}, {"u-b-2-2", 1}};
    EXPECT_EQ(plan.inventory.devices, devices);
}

// One server configured twice: its units are the same units, not a clash.
TEST(Inventory, SameAddressTwiceIsNoClash) {
    const std::vector<NutServerSettings> servers{server("h", 1),
                                                 server("h", 1, std::vector<std::string>{"t"})};
    const auto plan = plan_inventory(servers, {Listing{{"u"}}, Listing{{"u"}}});
    EXPECT_EQ(plan.inventory.devices, (DeviceMap{{"u", 0}}));
    EXPECT_EQ(plan.inventory.tags.at("u"), (std::vector<std::string>{"u", "u"}));
    EXPECT_EQ(plan.inventory.tags.at("t"), std::vector<std::string>{"u"});
    EXPECT_TRUE(plan.clashes.empty());
}

TEST(Inventory, UnitsThatLeaveAreGone) {
    const std::vector<NutServerSettings> servers{server("a", 1, std::vector<std::string>{"t"})};
    const auto before = plan_inventory(servers, {Listing{{"u1", "u2"}}});
    const auto after = plan_inventory(servers, {Listing{{"u2", "u3"}}});
    EXPECT_EQ(before.inventory.devices.size(), 2u);
    const DeviceMap devices{{"u2", 0}, {"u3", 0}};
    EXPECT_EQ(after.inventory.devices, devices);
    EXPECT_EQ(after.inventory.tags.at("t"), (std::vector<std::string>{"u2", "u3"}));
    EXPECT_FALSE(after.inventory.tags.contains("u1"));
}
