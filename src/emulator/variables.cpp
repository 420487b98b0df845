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
    if (!co_await state.has_device(key)) co_return nullptr;
    auto reading = co_await state.lookup_device(std::move(key), Freshness::cached_ok);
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
        auto names = co_await state.tag_members(entry->tag);
        if (names) {
            // A failed health check is answered as if the name were a real
            // device; the lookup error itself is not shown to the client.
            auto report = co_await state.check_health(std::move(*names), Freshness::cached_ok,
                                                      entry->strict ? Require::all : Require::any);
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
            // A copy of the names: a slow client never holds a lock of the state.
            const auto devices = co_await state.device_names();
            const std::vector<std::string_view> names(devices.begin(), devices.end());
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
