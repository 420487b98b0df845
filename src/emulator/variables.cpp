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

// What a UPS name resolved to, and how.
struct Resolved {
    VariablesPtr variables;
    std::vector<std::string> devices;  // the devices looked up, in order
    bool lasting = false;              // follows from the cache and the maps alone
};

Task<Resolved> resolve_traced(AppState& state, const std::vector<VirtualUpsConfig>& virtual_ups,
                              std::string_view name) {
    bool lasting = true;
    auto entry = std::find_if(virtual_ups.begin(), virtual_ups.end(),
                              [&](const VirtualUpsConfig& v) { return v.name == name; });
    if (entry != virtual_ups.end()) {
        auto names = co_await state.tag_members(entry->tag);
        if (names) {
            std::vector<std::string> devices = *names;
            // A failed health check is answered as if the name were a real
            // device; the lookup error itself is not shown to the client.
            auto report = co_await state.check_health(std::move(*names), Freshness::cached_ok,
                                                      entry->strict ? Require::all : Require::any);
            if (report)
                co_return Resolved{variables_from_aggregate(report->aggregate_metrics),
                                   std::move(devices), true};
            // The failed lookup may succeed next time.
            lasting = false;
        }
    }
    std::string key(name);
    if (!co_await state.has_device(key)) co_return Resolved{};
    auto reading = co_await state.lookup_device(key, Freshness::cached_ok);
    if (!reading) co_return Resolved{};
    VariablesPtr vars =
        reading->variables ? std::move(reading->variables) : std::make_shared<const UpsVariables>();
    co_return Resolved{std::move(vars), {std::move(key)}, lasting};
}

}  // namespace

Task<VariablesPtr> resolve_ups_variables(AppState& state,
                                         const std::vector<VirtualUpsConfig>& virtual_ups,
                                         std::string_view name) {
    auto resolved = co_await resolve_traced(state, virtual_ups, name);
    co_return std::move(resolved.variables);
}

std::shared_ptr<const std::string> kept_list_var_reply(AppState& state, std::string_view ups,
                                                       ListVarMemo& memo) {
    return memo.find(state, ups);
}

Task<std::shared_ptr<const std::string>> list_var_reply(
    AppState& state, const std::vector<VirtualUpsConfig>& virtual_ups, std::string_view ups,
    ListVarMemo& memo) {
    co_return co_await memo.serve(state, std::string(ups), [&]() -> Task<Rendered> {
        auto resolved = co_await resolve_traced(state, virtual_ups, ups);
        Rendered out;
        format_variables(out.text, ups, resolved.variables.get());
        out.trace.devices = std::move(resolved.devices);
        out.keep = resolved.variables && resolved.lasting;
        co_return out;
    });
}

bool append_lookup_reply_now(std::string& out, const Query& query, AppState& state,
                             const std::vector<VirtualUpsConfig>& virtual_ups) {
    if (query.lookup != Lookup::variable && query.lookup != Lookup::variables) return false;
    // A virtual UPS is an aggregate over several lookups: the awaited path.
    if (std::any_of(virtual_ups.begin(), virtual_ups.end(),
                    [&](const VirtualUpsConfig& v) { return v.name == query.ups; }))
        return false;
    const CachedNow cached = state.cached_now(query.ups);
    if (cached.kind == CachedNow::Kind::would_wait) return false;
    // Unknown device: null, which formats as the error.
    const UpsVariables* vars = cached.variables;
    if (query.lookup == Lookup::variable)
        format_variable(out, query.ups, query.var, vars);
    else
        format_variables(out, query.ups, vars);
    return true;
}

Task<void> append_lookup_reply(std::string& out, const Query& query, AppState& state,
                               const std::vector<VirtualUpsConfig>& virtual_ups) {
    switch (query.lookup) {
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
            auto vars = co_await resolve_ups_variables(state, virtual_ups, query.ups);
            format_variable(out, query.ups, query.var, vars.get());
            break;
        }
        case Lookup::variables: {
            auto vars = co_await resolve_ups_variables(state, virtual_ups, query.ups);
            format_variables(out, query.ups, vars.get());
            break;
        }
    }
}

}  // namespace vh::emulator
