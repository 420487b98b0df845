#pragma once
// Internals of the NUT server emulator, shared by its translation units and
// its tests. main uses emulator.hpp only.
#include <memory>
#include <string_view>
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

// Appends the answer to a lookup (not a handshake).
Task<void> append_lookup_reply(std::string& out, const Query& query, AppState& state,
                               const Entries& entries);

}  // namespace vh::emulator
