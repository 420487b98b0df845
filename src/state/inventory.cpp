/*
 * Gives each upstream unit a name that is unique across the gateway and builds the inventory from
 * the listings of the servers. The name book carries names from one plan to the next:
 * plan_inventory only reads it and returns the newly given names in its result, while apply_pins
 * rewrites it to match the configured names. cap_listing limits how many units of a listing are
 * served, and cached_bytes estimates the memory a reading takes.
 */
#include "state/inventory.hpp"

#include <unordered_set>

namespace vh {

std::string qualified_unit_name(std::string_view unit, const NutServerSettings& server) {
    return qualified_unit_name(unit, server.host, server.port);
}

UnitKey unit_key(const NutServerSettings& server, std::string unit) {
    return UnitKey{server.host, server.port, std::move(unit)};
}

std::string describe(const UnitKey& key) {
    return "'" + key.unit + "' on " + key.host + ":" + std::to_string(key.port);
}

InventoryPlan plan_inventory(const std::vector<NutServerSettings>& servers,
                             const std::vector<std::optional<std::vector<std::string>>>& listed,
                             const NameBook& book) {
    InventoryPlan plan;
    plan.units.resize(servers.size());
    // A server beyond the end of the listings, or one whose listing is absent, keeps an empty unit
    // list in the plan.
    const std::size_t n = std::min(servers.size(), listed.size());

    // Every name in the book is taken, whether its unit is listed now or not.
    std::unordered_map<std::string, const UnitKey*> holder;
    // The map points at keys stored inside book and given, so both must outlive it and keep their
    // keys in place.
    for (const auto& [key, name] : book) holder.emplace(name, &key);
    NameBook given;  // names given by this plan
    const auto name_of = [&](const UnitKey& key) -> const std::string* {
        if (auto it = book.find(key); it != book.end()) return &it->second;
        if (auto it = given.find(key); it != given.end()) return &it->second;
        return nullptr;
    };
    // Records the name in given and holder together, so later lookups in this plan find the unit
    // named and the name taken.
    const auto give = [&](const UnitKey& key, std::string name) {
        auto [it, _] = given.emplace(key, std::move(name));
        holder.emplace(it->second, &it->first);
        plan.named.emplace_back(key, it->second);
    };

    // Newcomers whose own name is free take it first, so that a qualified
    // name never takes the own name of a unit listed later.
    for (std::size_t i = 0; i < n; ++i) {
        if (!listed[i]) continue;
        for (const auto& name : *listed[i]) {
            UnitKey key = unit_key(servers[i], name);
            // With an empty book and two servers that both list ups, the first server's unit takes
            // ups and the second's is left for the next pass.
            if (!name_of(key) && !holder.contains(name)) give(key, name);
        }
    }
    // The rest get a qualified name, numbered when that is taken too.
    for (std::size_t i = 0; i < n; ++i) {
        if (!listed[i]) continue;
        for (const auto& name : *listed[i]) {
            UnitKey key = unit_key(servers[i], name);
            if (name_of(key)) continue;
            // The lookup cannot fail: a unit is still unnamed here only because the first pass
            // found its own name held.
            const UnitKey owner = *holder.at(name);
            const std::string base = qualified_unit_name(name, servers[i]);
            std::string candidate = base;
            for (unsigned k = 2; holder.contains(candidate); ++k)
                candidate = numbered_name(base, k);
            plan.clashes.push_back({key, owner, candidate});
            give(key, std::move(candidate));
        }
    }

    for (std::size_t i = 0; i < n; ++i) {
        if (!listed[i]) continue;
        for (const auto& name : *listed[i]) {
            // Never null, since the two passes above have named every listed unit that the book
            // did not know.
            const std::string& g = *name_of(unit_key(servers[i], name));
            plan.units[i].emplace_back(name, g);
            plan.inventory.devices.try_emplace(g, i);
            if (g != name) plan.inventory.upstream_names.emplace(g, name);
            // Each unit is also a tag under its own gateway name, so a single unit can be looked
            // up the same way as a group.
            plan.inventory.tags[g].push_back(g);
            if (servers[i].tags)
                for (const auto& tag : *servers[i].tags) plan.inventory.tags[tag].push_back(g);
        }
    }
    return plan;
}

std::vector<PinChange> apply_pins(NameBook& book, const std::vector<NutServerSettings>& servers) {
    std::vector<PinChange> changes;
    for (const auto& server : servers) {
        for (const auto& [unit, name] : server.names) {
            UnitKey key = unit_key(server, unit);
            auto own = book.find(key);
            if (own != book.end() && own->second == name) continue;
            PinChange change{key, name, {}, {}};
            if (own != book.end()) change.was = own->second;
            // The name is taken from its present holder before it is given out, which keeps names
            // unique in the book. With A as x and B as y, pinning A to y records x as the old name
            // and B as displaced, and B leaves the book.
            for (auto it = book.begin(); it != book.end(); ++it)
                if (it->second == name && it->first != key) {
                    change.displaced = it->first;
                    book.erase(it);
                    break;
                }
            book.insert_or_assign(std::move(key), name);
            changes.push_back(std::move(change));
        }
    }
    return changes;
}

CappedListing cap_listing(std::vector<std::string> listed, const std::vector<std::string>& before,
                          std::size_t max_units) {
    CappedListing out;
    if (listed.size() <= max_units) {
        out.served = std::move(listed);
        return out;
    }
    // With a cap of 2, a listing of a, b, c and only c served before, c is kept first and a fills
    // the last place. The result serves a and c in listing order and refuses b.
    const std::unordered_set<std::string> served_before(before.begin(), before.end());
    std::unordered_set<std::string> kept;
    // The units served before first (a server that grows past its cap does
    // not take a unit away from its clients), then newcomers as listed.
    for (const auto& unit : listed)
        if (kept.size() < max_units && served_before.contains(unit)) kept.insert(unit);
    for (const auto& unit : listed)
        if (kept.size() < max_units && !served_before.contains(unit)) kept.insert(unit);
    for (auto& unit : listed)
        (kept.contains(unit) ? out.served : out.refused).push_back(std::move(unit));
    return out;
}

// An estimate: ups.status with the value OL adds 10 + 2 bytes plus the fixed allowance per
// variable.
std::size_t cached_bytes(const UpsVariables& variables) {
    std::size_t n = 0;
    for (const auto& [name, value] : variables)
        n += name.size() + value.size() + kCachedBytesPerVariable;
    return n;
}

}  // namespace vh
