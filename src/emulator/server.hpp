#pragma once
// Internals of the NUT server emulator, shared by its translation units and
// its tests. main uses emulator.hpp only.
#include <memory>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "emulator/protocol.hpp"
#include "kept/kept_answers.hpp"
#include "state/app_state.hpp"
#include "util/async.hpp"

namespace vh::emulator {

// LIST VAR replies rendered once, by UPS name.
using ListVarMemo = KeptAnswers;

// The variables a UPS name stands for: the first virtual UPS of that name
// (the aggregate of its tag's devices), else the discovered device of that
// name; nullptr when neither answers.
Task<VariablesPtr> resolve_ups_variables(AppState& state,
                                         const std::vector<VirtualUpsConfig>& virtual_ups,
                                         std::string_view name);

// The LIST VAR reply for `ups` in active mode: from `memo` while nothing it
// was made from has changed, else rendered and kept there when it follows
// from the cache and the maps alone (an error reply, or one that got past a
// failed lookup, is not kept).
Task<std::shared_ptr<const std::string>> list_var_reply(
    AppState& state, const std::vector<VirtualUpsConfig>& virtual_ups, std::string_view ups,
    ListVarMemo& memo);

// The kept LIST VAR reply for `ups` while nothing it was made from has
// changed (logging the lookups it stands for), else null.
std::shared_ptr<const std::string> kept_list_var_reply(AppState& state, std::string_view ups,
                                                       ListVarMemo& memo);

// Appends the reply to a GET VAR or LIST VAR of a device when the state
// answers on the spot (a current cache entry, or no such device) and returns
// true; false, with `out` unchanged, when the lookup has to be awaited.
bool append_lookup_reply_now(std::string& out, const Query& query, AppState& state,
                             const std::vector<VirtualUpsConfig>& virtual_ups);

// Appends the answer to a lookup.
Task<void> append_lookup_reply(std::string& out, const Query& query, AppState& state,
                               const std::vector<VirtualUpsConfig>& virtual_ups);

}  // namespace vh::emulator
