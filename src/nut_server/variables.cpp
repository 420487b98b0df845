// Turning a UPS name into a variable set, and the GET VAR / LIST VAR replies.
#include <algorithm>
#include <utility>

#include "nut_server/server.hpp"
#include "state/health.hpp"

namespace vh::nut_server {
namespace {

// The aggregate of a virtual UPS: every metric as NUT text, numbers in the
// JSON number form ("40.0").
VariablesPtr variables_from_aggregate(const nlohmann::json& aggregate) {
    auto vars = std::make_shared<UpsVariables>();
    if (aggregate.is_object()) {
        vars->reserve(aggregate.size());
        for (const auto& [key, value] : aggregate.items()) {
            vars->insert_or_assign(key, json_value_text(value));
        }
    }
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

void append_var_line(std::string& out, std::string_view ups, std::string_view var,
                     std::string_view value) {
    out += "VAR ";
    out += ups;
    out += ' ';
    out += var;
    out += " \"";
    append_quoted_value(out, value);
    out += "\"\n";
}

}  // namespace

void append_quoted_value(std::string& out, std::string_view value) {
    for (const char ch : value) {
        switch (ch) {
            // Escaped as upsd does, so clients that do not unescape (PyNUT,
            // node-nut) read the same text from us as from upsd.
            case '"':
            case '\\':
            case '#':
                out += '\\';
                out += ch;
                break;
            // A line break inside a value would end the reply line early and
            // let the rest read as a reply of its own.
            case '\n':
            case '\r':
                out += ' ';
                break;
            default:
                out += ch;
        }
    }
}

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

Task<void> get_var_reply(std::string& out, AppState& state,
                         const std::vector<VirtualUpsConfig>& virtual_ups, std::string_view ups,
                         std::string_view var) {
    auto vars = co_await resolve_ups_variables(state, virtual_ups, ups);
    if (!vars) {
        out += "ERR UNKNOWN-UPS\n";
        co_return;
    }
    auto it = vars->find(std::string(var));
    if (it == vars->end()) {
        out += "ERR VAR-NOT-SUPPORTED\n";
        co_return;
    }
    append_var_line(out, ups, var, it->second);
}

Task<void> list_var_reply(std::string& out, AppState& state,
                          const std::vector<VirtualUpsConfig>& virtual_ups, std::string_view ups) {
    auto vars = co_await resolve_ups_variables(state, virtual_ups, ups);
    if (!vars) {
        out += "ERR UNKNOWN-UPS\n";
        co_return;
    }
    std::vector<const UpsVariables::value_type*> sorted;
    sorted.reserve(vars->size());
    for (const auto& kv : *vars) sorted.push_back(&kv);
    // std::string compares as unsigned bytes: plain byte order.
    std::sort(sorted.begin(), sorted.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });

    out += "BEGIN LIST VAR ";
    out += ups;
    out += '\n';
    for (const auto* kv : sorted) append_var_line(out, ups, kv->first, kv->second);
    out += "END LIST VAR ";
    out += ups;
    out += '\n';
}

}  // namespace vh::nut_server
