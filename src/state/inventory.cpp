#include "state/inventory.hpp"

#include <unordered_set>

namespace vh {
namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.';
}

}  // namespace

bool is_valid_ups_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!is_name_char(c)) return false;
    return true;
}

std::string qualified_unit_name(std::string_view unit, const NutServerSettings& server) {
    std::string out;
    out.reserve(unit.size() + server.host.size() + 8);
    const auto append = [&out](std::string_view part) {
        for (char c : part) out += is_name_char(c) ? c : '-';
    };
    append(unit);
    out += '-';
    append(server.host);
    out += '-';
    out += std::to_string(server.port);
    return out;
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
            auto it = given.find(name);
            if (it == given.end()) {
                std::string gateway = name;
                if (owner.at(name) != i) {
                    const std::string base = qualified_unit_name(name, servers[i]);
                    gateway = base;
                    for (int k = 2; taken.contains(gateway); ++k) gateway = base + "-" + std::to_string(k);
                    taken.insert(gateway);
                    plan.clashes.push_back({name, owner.at(name), i, gateway});
                    plan.inventory.upstream_names.emplace(gateway, name);
                }
                it = given.emplace(name, std::move(gateway)).first;
            }
            const std::string& g = it->second;
            plan.units[i].emplace_back(name, g);
            plan.inventory.devices.insert_or_assign(g, i);
            plan.inventory.tags[g].push_back(g);
            if (servers[i].tags)
                for (const auto& tag : *servers[i].tags) plan.inventory.tags[tag].push_back(g);
        }
    }
    return plan;
}

}  // namespace vh
