// Answering the lookups a request asks for from the shared state.
#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "emulator/server.hpp"
#include "logging/logging.hpp"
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
    bool on_line = false;              // every unit looked up is on line power
    // Not none: the entry cannot be read and answers "ERR <word>".
    Silence silence = Silence::none;
};

std::string_view status_text(const UpsVariables* vars) {
    if (!vars) return {};
    auto it = vars->find("ups.status");
    return it == vars->end() ? std::string_view() : std::string_view(it->second);
}

bool virtual_name(const std::vector<VirtualUpsConfig>& virtual_ups, std::string_view name) {
    return std::any_of(virtual_ups.begin(), virtual_ups.end(),
                       [&](const VirtualUpsConfig& v) { return v.name == name; });
}

// Puts FSD in front of the status while the entry's latch holds.
void apply_fsd_latch(Resolved& resolved, UpsmonRegistry& registry, std::string_view name,
                     Clock::time_point now) {
    if (!registry.any_fsd() || !resolved.variables) return;
    // A release is logged and recorded by the registry's listener.
    switch (registry.hold_fsd(name, resolved.on_line, now)) {
        case UpsmonRegistry::Fsd::none:
        case UpsmonRegistry::Fsd::released:
            return;
        case UpsmonRegistry::Fsd::held: {
            auto vars = std::make_shared<UpsVariables>(*resolved.variables);
            (*vars)["ups.status"] = with_fsd(status_text(resolved.variables.get()));
            resolved.variables = std::move(vars);
            resolved.lasting = false;
            return;
        }
    }
}

// `max_age`: the oldest reading that may answer (see AppState::read_unit).
Task<Resolved> resolve_traced(AppState& state, const std::vector<VirtualUpsConfig>& virtual_ups,
                              std::string_view name, Clock::duration max_age) {
    bool lasting = true;
    auto entry = std::find_if(virtual_ups.begin(), virtual_ups.end(),
                              [&](const VirtualUpsConfig& v) { return v.name == name; });
    if (entry != virtual_ups.end()) {
        auto names = co_await state.tag_members(entry->tag);
        if (names) {
            std::vector<std::string> devices = *names;
            auto report = co_await state.read_chassis(
                std::move(*names), entry->strict ? Require::all : Require::any, max_age);
            const bool readable = report.unreadable.empty();
            // Nothing readable and nothing that counts as critical: silence.
            if (!devices.empty() && report.unreadable.size() == devices.size() &&
                report.status != HealthStatus::critical)
                co_return Resolved{nullptr, std::move(devices), false, false, Silence::data_stale};
            bool on_line = readable && !report.devices.empty();
            for (const auto& device : report.devices) {
                auto it = device.find("ups.status");
                const auto* text =
                    it == device.end() ? nullptr : std::get_if<std::string>(&it->second);
                on_line = on_line && text && status_on_line(*text);
            }
            // An answer about a unit that cannot be read changes with time.
            co_return Resolved{variables_from_aggregate(report.aggregate_metrics),
                               std::move(devices), readable, on_line};
        }
    }
    std::string key(name);
    if (!co_await state.has_device(key)) co_return Resolved{};
    auto read = co_await state.read_unit(key, max_age);
    if (read.kind == UnitRead::Kind::unknown) co_return Resolved{};
    if (read.kind == UnitRead::Kind::silent)
        co_return Resolved{nullptr, {std::move(key)}, false, false, read.silence};
    VariablesPtr vars =
        read.variables ? std::move(read.variables) : std::make_shared<const UpsVariables>();
    const bool on_line = status_on_line(status_text(vars.get()));
    co_return Resolved{std::move(vars), {std::move(key)}, lasting, on_line};
}

Task<Resolved> resolve_entry(AppState& state, const Entries& entries, std::string_view name) {
    auto resolved =
        co_await resolve_traced(state, entries.virtual_ups, name, state.client_max_age());
    apply_fsd_latch(resolved, entries.registry, name, state.now());
    co_return resolved;
}

// What a client reads when the unit's server could not be asked.
constexpr std::string_view kNotConnected = "ERR DRIVER-NOT-CONNECTED\n";

// Asks the server of the real unit `unit` the question of `query` and
// appends its reply under the name `shown`.
Task<void> append_from_server(std::string& out, const Query& query, AppState& state,
                              const std::string& unit, std::string_view shown, bool read_only) {
    Query asked = query;
    // The unit's name on its server, to find it in the reply.
    auto upstream_name = std::make_shared<std::string>();
    // Named, not temporaries: g++ 12 destroys a temporary that shares a full
    // expression with co_await twice (the lambda holds a shared pointer).
    std::function<std::string(std::string_view)> request =
        [asked, upstream_name](std::string_view upstream) {
            *upstream_name = upstream;
            return upstream_request(asked, upstream);
        };
    std::string name = unit;
    auto asking = state.pass_on_to_unit(std::move(name), std::move(request));
    auto lines = co_await std::move(asking);
    if (!lines) {
        log::nut_server().warn("NUT Emulator: could not ask the server of {}: {}", unit,
                               lines.error().message);
        out += kNotConnected;
        co_return;
    }
    if (read_only && query.lookup == Lookup::var_type)
        for (auto& line : *lines) line = as_read_only_type(line);
    append_passed_reply(out, *lines, shown, *upstream_name);
}

// The replies about a unit that its server gives: GET TYPE/DESC/CMDDESC/
// UPSDESC and LIST RW/CMD/ENUM/RANGE; LIST CLIENT from this side.
Task<void> append_unit_reply(std::string& out, const Query& query, AppState& state,
                             const Entries& entries) {
    const auto& virtual_ups = entries.virtual_ups;
    auto entry = std::find_if(virtual_ups.begin(), virtual_ups.end(),
                              [&](const VirtualUpsConfig& v) { return v.name == query.ups; });
    if (query.lookup == Lookup::client_list) {
        // The clients logged in here to this entry (the unit's server has
        // its own).
        // Named, not a temporary: g++ 12 destroys a temporary that shares a
        // full expression with co_await twice.
        const std::string name(query.ups);
        if (entry == virtual_ups.end() && !co_await state.has_device(name)) {
            out += "ERR UNKNOWN-UPS\n";
            co_return;
        }
        append_client_list(out, query.ups, entries.registry.clients(query.ups));
        co_return;
    }
    if (entry != virtual_ups.end()) {
        if (append_virtual_reply(out, query, *entry)) co_return;
        // Descriptions and types of its variables: those of its lowest unit.
        auto members = co_await state.tag_members(entry->tag);
        if (!members || members->empty()) {
            out += "ERR VAR-NOT-SUPPORTED\n";
            co_return;
        }
        const std::string lowest = *std::min_element(members->begin(), members->end());
        co_await append_from_server(out, query, state, lowest, query.ups, true);
        co_return;
    }
    const std::string unit(query.ups);
    if (!co_await state.has_device(unit)) {
        out += "ERR UNKNOWN-UPS\n";
        co_return;
    }
    co_await append_from_server(out, query, state, unit, query.ups, false);
}

}  // namespace

Task<VariablesPtr> resolve_ups_variables(AppState& state, const Entries& entries,
                                         std::string_view name) {
    auto resolved = co_await resolve_entry(state, entries, name);
    co_return std::move(resolved.variables);
}

namespace {

// "ERR DATA-STALE" and the like, for an entry that cannot be read.
void append_silence(std::string& out, Silence silence) {
    out += "ERR ";
    out += silence_word(silence);
    out += '\n';
}

// GET VAR or LIST VAR of an entry as resolved.
void format_resolved(std::string& out, const Query& query, const Resolved& resolved) {
    if (resolved.silence != Silence::none)
        append_silence(out, resolved.silence);
    else if (query.lookup == Lookup::variable)
        format_variable(out, query.ups, query.var, resolved.variables.get());
    else
        format_variables(out, query.ups, resolved.variables.get());
}

}  // namespace

Task<void> check_fsd_latches(AppState& state, const Entries& entries) {
    for (const auto& ups : entries.registry.latched()) {
        // As fresh as a client would be served: the power's return counts
        // from when a reading shows it, not from when a cached one expires.
        // Nothing else may read the units (passive mode, every client gone):
        // then this reads each at most once per alert interval.
        auto resolved =
            co_await resolve_traced(state, entries.virtual_ups, ups, state.client_max_age());
        entries.registry.hold_fsd(ups, resolved.variables && resolved.on_line, state.now());
    }
}

Task<bool> ups_exists(AppState& state, const Entries& entries, std::string_view ups) {
    if (virtual_name(entries.virtual_ups, ups)) co_return true;
    co_return co_await state.has_device(ups);
}

std::shared_ptr<const std::string> kept_list_var_reply(AppState& state, const Entries& entries,
                                                       std::string_view ups, ListVarMemo& memo) {
    // A latched entry's status changes with time: never from the memo.
    if (entries.registry.any_fsd()) return nullptr;
    return memo.find(state, ups);
}

Task<std::shared_ptr<const std::string>> list_var_reply(AppState& state, const Entries& entries,
                                                        std::string_view ups, ListVarMemo& memo) {
    if (entries.registry.any_fsd()) {
        auto resolved = co_await resolve_entry(state, entries, ups);
        auto text = std::make_shared<std::string>();
        format_resolved(*text, Query{Lookup::variables, ups}, resolved);
        co_return text;
    }
    co_return co_await memo.serve(state, std::string(ups), [&]() -> Task<Rendered> {
        auto resolved = co_await resolve_entry(state, entries, ups);
        Rendered out;
        format_resolved(out.text, Query{Lookup::variables, ups}, resolved);
        out.trace.devices = std::move(resolved.devices);
        out.keep = resolved.variables && resolved.lasting;
        co_return out;
    });
}

bool append_lookup_reply_now(std::string& out, const Query& query, AppState& state,
                             const Entries& entries) {
    if (query.lookup != Lookup::variable && query.lookup != Lookup::variables) return false;
    // A virtual UPS is an aggregate over several lookups: the awaited path;
    // so is any entry while a forced shutdown is latched.
    if (virtual_name(entries.virtual_ups, query.ups) || entries.registry.any_fsd()) return false;
    const CachedNow cached = state.cached_now(query.ups, state.client_max_age());
    if (cached.kind == CachedNow::Kind::would_wait) return false;
    if (cached.kind == CachedNow::Kind::silent) {
        append_silence(out, cached.silence);
        return true;
    }
    // Unknown device: null, which formats as the error.
    const UpsVariables* vars = cached.variables;
    if (query.lookup == Lookup::variable)
        format_variable(out, query.ups, query.var, vars);
    else
        format_variables(out, query.ups, vars);
    return true;
}

Task<void> append_lookup_reply(std::string& out, const Query& query, AppState& state,
                               const Entries& entries) {
    const auto& virtual_ups = entries.virtual_ups;
    switch (query.lookup) {
        case Lookup::none:
        case Lookup::handshake:
        case Lookup::command:
            break;
        case Lookup::ups_list: {
            // A copy of the names: a slow client never holds a lock of the state.
            const auto devices = co_await state.device_names();
            const std::vector<std::string_view> names(devices.begin(), devices.end());
            format_ups_list(out, virtual_ups, names);
            break;
        }
        case Lookup::variable:
        case Lookup::variables: {
            auto resolved = co_await resolve_entry(state, entries, query.ups);
            format_resolved(out, query, resolved);
            break;
        }
        default:
            co_await append_unit_reply(out, query, state, entries);
            break;
    }
}

}  // namespace vh::emulator
