#include "state/inventory.hpp"

#include <unordered_set>

namespace vh {

std::string qualified_unit_name(std::string_view unit, const NutServerSettings& server) {
    return qualified_unit_name(unit, server.host, server.port);
}

InventoryPlan plan_inventory(const std::vector<NutServerSettings>& servers,
                             const std::vector<std::optional<std::vector<std::string>>>& listed) {
    InventoryPlan plan;
    plan.units.resize(servers.size());
    const std::size_t n = std::min(servers.size(), listed.size());

    // The first server (in configuration order) that lists a name owns it.
    std::unordered_map<std::string, std::size_t> owner;
    for (std::size_t i = 0; i < n; ++i) {
        if (!listed[i]) continue;
        for (const auto& name : *listed[i]) owner.try_emplace(name, i);
    }

    // Gateway names: the bare name for its owner, a qualified one for every
    // later server; a qualified name that is taken gets a number.
    std::unordered_set<std::string> taken;
    for (const auto& entry : owner) taken.insert(entry.first);
    for (std::size_t i = 0; i < n; ++i) {
        if (!listed[i]) continue;
        std::unordered_map<std::string, std::string> given;  // per server: each name once
        for (const auto& name : *listed[i]) {
            const std::size_t first = owner.at(name);
            // The same address configured twice offers the same physical
            // units: no clash, the unit stays with the first entry.
            const bool same_unit = first != i && servers[first].host == servers[i].host &&
                                   servers[first].port == servers[i].port;
            auto it = given.find(name);
            if (it == given.end()) {
                std::string gateway = name;
                if (first != i && !same_unit) {
                    const std::string base = qualified_unit_name(name, servers[i]);
                    gateway = base;
                    for (unsigned k = 2; taken.contains(gateway); ++k)
                        gateway = numbered_name(base, k);
                    taken.insert(gateway);
                    plan.clashes.push_back({name, owner.at(name), i, gateway});
                    plan.inventory.upstream_names.emplace(gateway, name);
                }
                it = given.emplace(name, std::move(gateway)).first;
            }
            const std::string& g = it->second;
            plan.units[i].emplace_back(name, g);
            plan.inventory.devices.insert_or_assign(g, same_unit ? first : i);
            plan.inventory.tags[g].push_back(g);
            if (servers[i].tags)
                for (const auto& tag : *servers[i].tags) plan.inventory.tags[tag].push_back(g);
        }
    }
    return plan;
}

}  // namespace vh
