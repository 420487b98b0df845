#pragma once
// Internals of the NUT server emulator, shared by its translation units and
// its tests. main uses emulator.hpp only.
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "nut_server/emulator.hpp"
#include "state/app_state.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace vh::nut_server {

// A request line (without its line feed) may be this long; a longer one ends
// the connection instead of growing the buffer without bound.
inline constexpr std::size_t kMaxRequestLine = 4096;

inline constexpr std::string_view kEmulatorVersionReply = "Network UPS Tools volthaven 0.1.0";

enum class AuthState { Unauthenticated, UsernameAccepted, Authenticated };

// What one connection needs from the emulator configuration; each connection
// holds its own copy.
struct ConnectionSettings {
    std::vector<VirtualUpsConfig> virtual_ups;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

using ListeningCallback = std::function<void(const boost::asio::ip::tcp::endpoint&)>;

// Binds `endpoint` and serves until `control` is stopped (or forever without
// one). `on_listening` receives the bound address (so tests can bind port 0);
// it is not called when binding fails.
Task<void> serve_emulator(NutEmulatorConfig cfg, std::shared_ptr<AppState> state,
                          std::shared_ptr<EmulatorControl> control,
                          boost::asio::ip::tcp::endpoint endpoint,
                          ListeningCallback on_listening = {});

// Serves one client until it closes the stream or sends LOGOUT (success), or
// an input/output or protocol error ends the connection (the error).
Task<Result<void>> handle_connection(boost::asio::ip::tcp::socket& socket, std::string peer,
                                     std::shared_ptr<AppState> state, ConnectionSettings settings);

// The variables a UPS name stands for: the first virtual UPS of that name
// (the aggregate of its tag's devices), else the discovered device of that
// name; nullptr when neither answers.
Task<VariablesPtr> resolve_ups_variables(AppState& state,
                                         const std::vector<VirtualUpsConfig>& virtual_ups,
                                         std::string_view name);

// Append the GET VAR / LIST VAR reply lines to `out`.
Task<void> get_var_reply(std::string& out, AppState& state,
                         const std::vector<VirtualUpsConfig>& virtual_ups, std::string_view ups,
                         std::string_view var);
Task<void> list_var_reply(std::string& out, AppState& state,
                          const std::vector<VirtualUpsConfig>& virtual_ups, std::string_view ups);

// Appends `value` as the body of a quoted NUT value: `"`, `\` and `#` get a
// backslash, as upsd writes them (clients such as upsc unescape), and line
// breaks become spaces so a value can never split a reply line.
void append_quoted_value(std::string& out, std::string_view value);

}  // namespace vh::nut_server
