#pragma once
// Which units the gateway offers under which names, worked out from each
// server's latest LIST UPS. Pure functions: the state calls them whenever a
// listing changes and installs the result.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/settings.hpp"
#include "model/ups.hpp"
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

// A physical unit: its server's address as configured and its name there.
struct UnitKey {
    std::string host;
    std::uint16_t port = 0;
    std::string unit;
    auto operator<=>(const UnitKey&) const = default;
};
UnitKey unit_key(const NutServerSettings& server, std::string unit);
// "'ups1' on 127.0.0.1:3493", for log lines.
std::string describe(const UnitKey& key);

// The name each physical unit was given, kept for the unit's life; no two
// units share a name. Units that left keep their entries: their names stay
// theirs until they return.
using NameBook = std::map<UnitKey, std::string>;

// A newcomer whose own name another unit has.
struct NameClash {
    UnitKey unit;       // the newcomer
    UnitKey holder;     // the unit named like the newcomer
    std::string given;  // the newcomer's name
    bool operator==(const NameClash&) const = default;
};

struct InventoryPlan {
    Inventory inventory;
    // Units that had no name in the book, with the names given now, in the
    // order given. Adding them to the book gives the book after this plan.
    std::vector<std::pair<UnitKey, std::string>> named;
    std::vector<NameClash> clashes;
    // Per server, its listing as (name on the server, gateway name) in the
    // order listed; empty for a server never listed.
    std::vector<std::vector<std::pair<std::string, std::string>>> units;
};

// Builds the inventory from every server's latest listing (configuration
// order; nullopt: never listed). A unit in `book` keeps its name there.
// Newcomers get their own name when nobody has it (the first server in
// configuration order that lists it first), else qualified_unit_name(),
// numbered when that is taken too. So with an empty book the names come out
// in configuration order. The same host and port configured twice offer the
// same units, kept by the first entry. Tags and the device map are filled
// per server in order, per unit as listed: the unit's name as a tag, then
// the server's tags.
InventoryPlan plan_inventory(const std::vector<NutServerSettings>& servers,
                             const std::vector<std::optional<std::vector<std::string>>>& listed,
                             const NameBook& book = {});

// A configured server's pinned name (nut_servers[].names) written into the
// book, where it was not there already.
struct PinChange {
    UnitKey unit;
    std::string name;
    std::optional<std::string> was;    // the unit's name before, if it had one
    std::optional<UnitKey> displaced;  // the unit that had the name, now unnamed
};

// Writes every pinned name of `servers` into `book`: a pinned name wins
// over the name the unit had and over another unit that had it (that unit
// is named again, as a newcomer, when it is next listed). The pins are
// free of clashes (checked when the configuration was read).
std::vector<PinChange> apply_pins(NameBook& book, const std::vector<NutServerSettings>& servers);

// A listing cut to a server's max_units: the units served before keep their
// places, newcomers follow in listed order until the cap. Both lists keep
// the listed order.
struct CappedListing {
    std::vector<std::string> served;
    std::vector<std::string> refused;
};
CappedListing cap_listing(std::vector<std::string> listed, const std::vector<std::string>& before,
                          std::size_t max_units);

// What a unit's variables are counted as in its server's max_cache_bytes:
// the bytes of names and values plus kCachedBytesPerVariable each, for the
// map's nodes and string headers.
inline constexpr std::size_t kCachedBytesPerVariable = 96;
std::size_t cached_bytes(const UpsVariables& variables);

// qualified_unit_name (util/ups_name.hpp) for a configured server.
std::string qualified_unit_name(std::string_view unit, const NutServerSettings& server);

}  // namespace vh
