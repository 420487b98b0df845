#pragma once
// Internals of the NUT server emulator, shared by its translation units and
// its tests. main uses emulator.hpp only.
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "emulator/protocol.hpp"
#include "emulator/upsmon_registry.hpp"
#include "kept/kept_answers.hpp"
#include "state/app_state.hpp"
#include "util/async.hpp"

namespace vh::emulator {

// LIST VAR replies rendered once, by UPS name.
using ListVarMemo = KeptAnswers;

// The UPS entries a client can name: the virtual ones, the discovered
// devices, and what upsmon's handshake left on them.
struct Entries {
    const std::vector<VirtualUpsConfig>& virtual_ups;
    UpsmonRegistry& registry;
};

// The variables a UPS name stands for: the first virtual UPS of that name
// (the aggregate of its tag's devices), else the discovered device of that
// name; nullptr when neither answers. An FSD latch shows in ups.status.
Task<VariablesPtr> resolve_ups_variables(AppState& state, const Entries& entries,
                                         std::string_view name);

// One check of every FSD latch against its units' readings, whoever reads
// the entries: a latch lets go once its units have been on line power for
// the hold time (see UpsmonRegistry::hold_fsd).
Task<void> check_fsd_latches(AppState& state, const Entries& entries);

// Whether a client can name `ups` (LOGIN, PRIMARY, FSD, GET NUMLOGINS).
Task<bool> ups_exists(AppState& state, const Entries& entries, std::string_view ups);

// The LIST VAR reply for `ups` in active mode: from `memo` while nothing it
// was made from has changed, else rendered and kept there when it follows
// from the cache and the maps alone (an error reply, one that got past a
// failed lookup, or one of a latched entry is not kept).
Task<std::shared_ptr<const std::string>> list_var_reply(AppState& state, const Entries& entries,
                                                        std::string_view ups, ListVarMemo& memo);

// The kept LIST VAR reply for `ups` while nothing it was made from has
// changed (logging the lookups it stands for), else null; always null while
// an FSD latch is set.
std::shared_ptr<const std::string> kept_list_var_reply(AppState& state, const Entries& entries,
                                                       std::string_view ups, ListVarMemo& memo);

// Appends the reply to a GET VAR or LIST VAR of a device when the state
// answers on the spot (a current cache entry, or no such device) and returns
// true; false, with `out` unchanged, when the lookup has to be awaited.
bool append_lookup_reply_now(std::string& out, const Query& query, AppState& state,
                             const Entries& entries);

// The tracking ids a connection's commands were given, and the unit each
// came from (the latest few: a client asks about a command soon after it).
class TrackedCommands {
  public:
    void remember(std::string id, std::string unit);
    const std::string* unit_of(std::string_view id) const;

  private:
    static constexpr std::size_t kMax = 64;
    std::deque<std::pair<std::string, std::string>> ids_;
};

// Appends the answer to a command lookup (INSTCMD, SET VAR, GET TRACKING):
// the rights of the table's user are checked here, then the command goes to
// the unit's server and its answer comes back as it is. Logged with user,
// unit and result (never a value).
Task<void> append_command_reply(std::string& out, const Query& query, const CommandTable& table,
                                AppState& state, const Entries& entries, TrackedCommands& tracked,
                                const std::string& peer);

// Appends the answer to a lookup (not a handshake or a command).
Task<void> append_lookup_reply(std::string& out, const Query& query, AppState& state,
                               const Entries& entries);

}  // namespace vh::emulator
