#pragma once
// Which units the gateway offers under which names, worked out from each
// server's latest LIST UPS. Pure functions: the state calls them whenever a
// listing changes and installs the result.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/settings.hpp"
#include "util/ups_name.hpp"

namespace vh {

using TagMap = std::unordered_map<std::string, std::vector<std::string>>;
using DeviceMap = std::unordered_map<std::string, std::size_t>;

// Which server each unit belongs to, which units answer to a tag, and the
// name a renamed unit has on its own server.
struct Inventory {
    DeviceMap devices;                                            // gateway name -> server index
    TagMap tags;                                                  // tag -> gateway names
    std::unordered_map<std::string, std::string> upstream_names;  // only renamed units
};

// A unit whose name an earlier server (in configuration order) already uses.
struct NameClash {
    std::string unit;        // the name both servers list
    std::size_t owner = 0;   // the earlier server, which keeps the bare name
    std::size_t server = 0;  // the later server
    std::string given;       // the name the later server's unit gets
    bool operator==(const NameClash&) const = default;
};

struct InventoryPlan {
    Inventory inventory;
    std::vector<NameClash> clashes;
    // Per server, its listing as (name on the server, gateway name) in the
    // order listed; empty for a server never listed.
    std::vector<std::vector<std::pair<std::string, std::string>>> units;
};

// Builds the inventory from every server's latest listing (configuration
// order; nullopt: never listed). Tags and the device map are filled as
// discovery always did: per server in order, per unit as listed, the unit's
// own name as a tag and then the server's tags. A unit whose name an earlier
// server lists gets qualified_unit_name() instead, unless both entries name
// the same host and port (then it is the same unit, kept by the first).
InventoryPlan plan_inventory(const std::vector<NutServerSettings>& servers,
                             const std::vector<std::optional<std::vector<std::string>>>& listed);

// qualified_unit_name (util/ups_name.hpp) for a configured server.
std::string qualified_unit_name(std::string_view unit, const NutServerSettings& server);

}  // namespace vh
