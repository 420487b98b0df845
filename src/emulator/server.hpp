#pragma once
// Internals of the NUT server emulator, shared by its translation units and
// its tests. main uses emulator.hpp only.
#include <memory>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "emulator/protocol.hpp"
#include "state/app_state.hpp"
#include "util/async.hpp"

namespace vh::emulator {

// The variables a UPS name stands for: the first virtual UPS of that name
// (the aggregate of its tag's devices), else the discovered device of that
// name; nullptr when neither answers.
Task<VariablesPtr> resolve_ups_variables(AppState& state,
                                         const std::vector<VirtualUpsConfig>& virtual_ups,
                                         std::string_view name);

// Appends the reply a Step asked a lookup for.
Task<void> append_lookup_reply(std::string& out, const Step& step, AppState& state,
                               const std::vector<VirtualUpsConfig>& virtual_ups);

}  // namespace vh::emulator
