// Commands that change a unit: INSTCMD and SET VAR, passed on to the unit's
// server with that server's credentials once the client's own rights are
// checked here, and GET TRACKING for the ones sent with tracking on. The
// server's answer goes back as it came; nothing is ever sent twice.
#include <algorithm>
#include <utility>

#include "emulator/server.hpp"
#include "logging/logging.hpp"
#include "util/text.hpp"

namespace vh::emulator {
namespace {

constexpr std::string_view kTrackingPrefix = "OK TRACKING ";

bool is_virtual(const std::vector<VirtualUpsConfig>& virtual_ups, std::string_view name) {
    return std::any_of(virtual_ups.begin(), virtual_ups.end(),
                       [&](const VirtualUpsConfig& v) { return v.name == name; });
}

// Whether the unit's server lists `cmd` among the unit's instant commands
// (nullopt: the server could not say).
Task<std::optional<bool>> unit_has_command(AppState& state, const std::string& unit,
                                           std::string_view cmd) {
    Query list;
    list.lookup = Lookup::cmd_list;
    auto lines = co_await state.pass_on_to_unit(
        unit, [list](std::string_view upstream) { return upstream_request(list, upstream); });
    if (!lines) co_return std::nullopt;
    for (const auto& line : *lines) {
        // "CMD <ups> <cmd>"
        const auto last = line.rfind(' ');
        if (line.rfind("CMD ", 0) == 0 && last != std::string::npos &&
            std::string_view(line).substr(last + 1) == cmd)
            co_return true;
    }
    co_return false;
}

}  // namespace

void TrackedCommands::remember(std::string id, std::string unit) {
    if (ids_.size() == kMax) ids_.pop_front();
    ids_.emplace_back(std::move(id), std::move(unit));
}

const std::string* TrackedCommands::unit_of(std::string_view id) const {
    for (auto it = ids_.rbegin(); it != ids_.rend(); ++it)
        if (it->first == id) return &it->second;
    return nullptr;
}

Task<void> append_command_reply(std::string& out, const Query& query, const CommandTable& table,
                                AppState& state, const Entries& entries, TrackedCommands& tracked,
                                const std::string& peer) {
    auto& log = log::nut_server();
    if (query.command == Command::tracking) {
        // Only the server that gave the id knows how its command went.
        const std::string* unit = tracked.unit_of(query.var);
        if (!unit) {
            out += "ERR UNKNOWN\n";
            co_return;
        }
        const std::string id(query.var);
        auto replies = co_await state.send_once_to_unit(*unit, [&](std::string_view) {
            return std::vector<std::string>{"SET TRACKING ON", "GET TRACKING \"" + id + "\"",
                                            "SET TRACKING OFF"};
        });
        if (!replies || replies->size() < 2 || replies->at(1).empty()) {
            out += "ERR UNKNOWN\n";
            co_return;
        }
        out += replies->at(1).front();
        out += '\n';
        co_return;
    }

    const EmulatorUser* user = table.user();
    const std::string who = user ? loggable(user->name) : std::string("(not logged in)");
    const bool virtual_entry = is_virtual(entries.virtual_ups, query.ups);
    const std::string unit(query.ups);
    if (!virtual_entry && !co_await state.has_device(unit)) {
        out += "ERR UNKNOWN-UPS\n";
        co_return;
    }
    const bool instcmd = query.command == Command::instcmd;
    const std::string what =
        instcmd ? "INSTCMD " + loggable(query.var) : "SET VAR " + loggable(query.var);
    const auto refuse = [&](std::string_view reply) {
        out += reply;
        log.warn("NUT Emulator: {} on {} by {} from {}: {}", what, loggable(query.ups), who, peer,
                 reply.substr(0, reply.size() - 1));
    };
    // upsd's order: for a command, whether the unit has it, then the right
    // to run it; for a setting, the right first.
    if (instcmd) {
        // A virtual UPS is a view over several units: it has no commands.
        if (virtual_entry) co_return refuse("ERR CMD-NOT-SUPPORTED\n");
        if (!may_run_instcmd(user, query.var)) {
            const auto has = co_await unit_has_command(state, unit, query.var);
            co_return refuse(has == false ? "ERR CMD-NOT-SUPPORTED\n" : "ERR ACCESS-DENIED\n");
        }
    } else {
        if (!may_set_variables(user)) co_return refuse("ERR ACCESS-DENIED\n");
        if (virtual_entry) {
            // Its values are computed from its units: none can be set.
            auto vars = co_await resolve_ups_variables(state, entries, query.ups);
            const bool known = vars && vars->contains(std::string(query.var));
            co_return refuse(known ? "ERR READONLY\n" : "ERR VAR-NOT-SUPPORTED\n");
        }
    }

    const bool tracking = table.tracking();
    auto replies = co_await state.send_once_to_unit(unit, [&](std::string_view upstream) {
        std::vector<std::string> lines;
        if (tracking) lines.emplace_back("SET TRACKING ON");
        lines.push_back(upstream_command(query, upstream));
        if (tracking) lines.emplace_back("SET TRACKING OFF");
        return lines;
    });
    const std::size_t at = tracking ? 1 : 0;
    if (!replies || replies->size() <= at || replies->at(at).empty()) {
        log.error("NUT Emulator: {} on {} by {} from {}: the unit's server did not answer: {}",
                  what, loggable(query.ups), who, peer,
                  replies ? std::string("empty reply") : replies.error().message);
        out += "ERR DRIVER-NOT-CONNECTED\n";
        co_return;
    }
    const std::string& reply = replies->at(at).front();
    if (reply.rfind(kTrackingPrefix, 0) == 0)
        tracked.remember(reply.substr(kTrackingPrefix.size()), unit);
    log.info("NUT Emulator: {} on {} by {} from {}: {}", what, loggable(query.ups), who, peer,
             loggable(reply));
    out += reply;
    out += '\n';
}

}  // namespace vh::emulator
