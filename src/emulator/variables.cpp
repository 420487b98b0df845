// Answering the lookups a request asks for from the shared state.
#include <algorithm>
#include <utility>

#include "emulator/server.hpp"
#include "state/health.hpp"

namespace vh::emulator {
namespace {

// The aggregate of a virtual UPS: every metric as NUT text, numbers in the
// JSON number form ("40.0").
VariablesPtr variables_from_aggregate(const AggregateMetrics& aggregate) {
    const MetricMap values = aggregate.merged();
    auto vars = std::make_shared<UpsVariables>();
    vars->reserve(values.size());
    for (const auto& [key, value] : values) vars->insert_or_assign(key, metric_text(value));
    return vars;
}

Task<VariablesPtr> resolve_real_device(AppState& state, std::string_view name) {
    std::string key(name);
    {
        auto devices = co_await state.devices.read();
        if (!devices->contains(key)) co_return nullptr;
    }
    auto reading = co_await state.lookup_device(std::move(key), false);
    if (!reading) co_return nullptr;
    if (!reading->variables) co_return std::make_shared<const UpsVariables>();
    co_return std::move(reading->variables);
}

}  // namespace

Task<VariablesPtr> resolve_ups_variables(AppState& state,
                                         const std::vector<VirtualUpsConfig>& virtual_ups,
                                         std::string_view name) {
    auto entry = std::find_if(virtual_ups.begin(), virtual_ups.end(),
                              [&](const VirtualUpsConfig& v) { return v.name == name; });
    if (entry != virtual_ups.end()) {
        std::optional<std::vector<std::string>> names;
        {
            auto tags = co_await state.tags.read();
            if (auto it = tags->find(entry->tag); it != tags->end()) names = it->second;
        }
        if (names) {
            // A failed health check is answered as if the name were a real
            // device; the lookup error itself is not shown to the client.
            auto report = co_await state.check_health(std::move(*names), false, entry->strict);
            if (report) co_return variables_from_aggregate(report->aggregate_metrics);
        }
    }
    co_return co_await resolve_real_device(state, name);
}

Task<void> append_lookup_reply(std::string& out, const Step& step, AppState& state,
                               const std::vector<VirtualUpsConfig>& virtual_ups) {
    switch (step.lookup) {
        case Lookup::none:
            break;
        case Lookup::ups_list: {
            // The reply is only built under the lock; it is sent after the
            // lock is released, so a slow client never holds it.
            auto devices = co_await state.devices.read();
            std::vector<std::string_view> names;
            names.reserve(devices->size());
            for (const auto& entry : *devices) names.push_back(entry.first);
            format_ups_list(out, virtual_ups, names);
            break;
        }
        case Lookup::variable: {
            auto vars = co_await resolve_ups_variables(state, virtual_ups, step.ups);
            format_variable(out, step.ups, step.var, vars.get());
            break;
        }
        case Lookup::variables: {
            auto vars = co_await resolve_ups_variables(state, virtual_ups, step.ups);
            format_variables(out, step.ups, vars.get());
            break;
        }
    }
}

}  // namespace vh::emulator
