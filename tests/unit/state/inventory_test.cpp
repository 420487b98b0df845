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
    const UnitKey first{"127.0.0.1", 3493, "ups1"};
    const std::vector<NameClash> clashes{
        {{"localhost", 3494, "ups1"}, first, "ups1-localhost-3494"},
        {{"[::1]", 3495, "ups1"}, first, "ups1-_5B_3A_3A1_5D-3495"}};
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

// The book: names given once stay with their unit, whoever answers first.
namespace {

NameBook book_after(NameBook book, const InventoryPlan& plan) {
    for (const auto& [key, name] : plan.named) book.emplace(key, name);
    return book;
}

}  // namespace

TEST(Inventory, AUnitKeepsItsNameWhateverAnswersFirst) {
    const std::vector<NutServerSettings> servers{server("a", 1), server("b", 2)};
    const UnitKey a1 = unit_key(servers[0], "ups1"), b1 = unit_key(servers[1], "ups1");
    // First start ever, both up: configuration order.
    const auto first = plan_inventory(servers, {Listing{{"ups1"}}, Listing{{"ups1"}}});
    const NameBook book = book_after({}, first);
    EXPECT_EQ(book, (NameBook{{a1, "ups1"}, {b1, "ups1-b-2"}}));

    // A restart with server a down: b's unit keeps its name, "ups1" waits
    // for a's unit.
    const auto a_down = plan_inventory(servers, {std::nullopt, Listing{{"ups1"}}}, book);
    EXPECT_EQ(a_down.inventory.devices, (DeviceMap{{"ups1-b-2", 1}}));
    EXPECT_TRUE(a_down.named.empty());
    EXPECT_TRUE(a_down.clashes.empty());
    const auto a_back = plan_inventory(servers, {Listing{{"ups1"}}, Listing{{"ups1"}}}, book);
    EXPECT_EQ(a_back.inventory.devices, (DeviceMap{{"ups1", 0}, {"ups1-b-2", 1}}));
    EXPECT_TRUE(a_back.named.empty());

    // With an empty book and a down, b's unit is the first to be seen: it
    // gets the bare name for good, and a's unit is qualified when it comes.
    const auto b_first = plan_inventory(servers, {std::nullopt, Listing{{"ups1"}}});
    EXPECT_EQ(b_first.named, (std::vector<std::pair<UnitKey, std::string>>{{b1, "ups1"}}));
    const auto then_a =
        plan_inventory(servers, {Listing{{"ups1"}}, Listing{{"ups1"}}}, book_after({}, b_first));
    EXPECT_EQ(then_a.inventory.devices, (DeviceMap{{"ups1-a-1", 0}, {"ups1", 1}}));
    EXPECT_EQ(then_a.clashes, (std::vector<NameClash>{{a1, b1, "ups1-a-1"}}));
    EXPECT_EQ(then_a.inventory.upstream_names.at("ups1-a-1"), "ups1");
}

TEST(Inventory, AUnitThatLeavesKeepsItsNameForItsReturn) {
    const std::vector<NutServerSettings> servers{server("a", 1), server("b", 2), server("c", 3)};
    NameBook book =
        book_after({}, plan_inventory(servers, {Listing{{"u"}}, Listing{{"u"}}, Listing{}}));
    // a's unit leaves; b's stays as it is and a newcomer called "u" on c
    // does not get the name a's unit will come back to.
    const auto gone = plan_inventory(servers, {Listing{}, Listing{{"u"}}, Listing{{"u"}}}, book);
    EXPECT_EQ(gone.inventory.devices, (DeviceMap{{"u-b-2", 1}, {"u-c-3", 2}}));
    book = book_after(book, gone);
    const auto back =
        plan_inventory(servers, {Listing{{"u"}}, Listing{{"u"}}, Listing{{"u"}}}, book);
    EXPECT_EQ(back.inventory.devices, (DeviceMap{{"u", 0}, {"u-b-2", 1}, {"u-c-3", 2}}));
    EXPECT_TRUE(back.named.empty());
    // A unit literally named like another's qualified name: the older unit
    // keeps it, the newcomer is qualified in turn.
    const auto lookalike =
        plan_inventory(servers, {Listing{{"u"}}, Listing{{"u"}}, Listing{{"u", "u-b-2"}}}, book);
    EXPECT_EQ(lookalike.inventory.devices.at("u-b-2"), 1u);
    EXPECT_EQ(lookalike.inventory.devices.at("u-b-2-c-3"), 2u);
    EXPECT_EQ(lookalike.clashes,
              (std::vector<NameClash>{
                  {unit_key(servers[2], "u-b-2"), unit_key(servers[1], "u"), "u-b-2-c-3"}}));
}

TEST(Inventory, PinnedNamesWinOverTheBook) {
    std::vector<NutServerSettings> servers{server("a", 1), server("b", 2)};
    const UnitKey a1 = unit_key(servers[0], "ups1"), b1 = unit_key(servers[1], "ups1"),
                  b2 = unit_key(servers[1], "ups2");
    NameBook book{{a1, "ups1"}, {b1, "ups1-b-2"}, {b2, "ups2"}};
    servers[1].names = {{"ups1", "ups1"}, {"ups2", "ups2"}, {"ups3", "site-b-3"}};
    const auto changes = apply_pins(book, servers);
    // ups2 already had its pinned name: no change. b's ups1 takes "ups1"
    // from a's unit, which is named again when it is next listed.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].unit, b1);
    EXPECT_EQ(changes[0].was, std::optional<std::string>("ups1-b-2"));
    EXPECT_EQ(changes[0].displaced, std::optional<UnitKey>(a1));
    EXPECT_EQ(changes[1].unit, unit_key(servers[1], "ups3"));
    EXPECT_FALSE(changes[1].was || changes[1].displaced);
    EXPECT_EQ(book,
              (NameBook{{b1, "ups1"}, {b2, "ups2"}, {unit_key(servers[1], "ups3"), "site-b-3"}}));
    const auto plan = plan_inventory(servers, {Listing{{"ups1"}}, Listing{{"ups1", "ups3"}}}, book);
    EXPECT_EQ(plan.inventory.devices, (DeviceMap{{"ups1-a-1", 0}, {"ups1", 1}, {"site-b-3", 1}}));
    EXPECT_EQ(plan.inventory.upstream_names.at("site-b-3"), "ups3");
    // Applied again (the next start), the pins change nothing.
    EXPECT_TRUE(apply_pins(book, servers).empty());
}

TEST(Inventory, ListingsAreCutToMaxUnitsKeepingTheUnitsServedBefore) {
    using Names = std::vector<std::string>;
    struct Row {
        const char* what;
        Names listed, before;
        std::size_t max;
        Names served, refused;
    } rows[] = {
        {"within the cap", {"b", "a"}, {}, 2, {"b", "a"}, {}},
        {"first listing: listed order", {"c", "a", "b"}, {}, 2, {"c", "a"}, {"b"}},
        {"a newcomer listed first waits", {"a", "b", "c"}, {"b", "c"}, 2, {"b", "c"}, {"a"}},
        {"a served unit that left frees its place",
         {"a", "c", "d"},
         {"b", "c"},
         2,
         {"a", "c"},
         {"d"}},
        {"the cap lowered below the served units",
         {"a", "b", "c"},
         {"a", "b", "c"},
         1,
         {"a"},
         {"b", "c"}},
    };
    for (const auto& r : rows) {
        const auto capped = cap_listing(r.listed, r.before, r.max);
        EXPECT_EQ(capped.served, r.served) << r.what;
        EXPECT_EQ(capped.refused, r.refused) << r.what;
    }
}

TEST(Inventory, CachedBytesCountNamesValuesAndAFixedCostPerVariable) {
    EXPECT_EQ(cached_bytes({}), 0u);
    EXPECT_EQ(cached_bytes({{"ups.status", "OL"}, {"x", std::string(1000, 'v')}}),
              10u + 2 + 1 + 1000 + 2 * kCachedBytesPerVariable);
}
