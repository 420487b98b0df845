#pragma once
// What `volthaven --check-config` shows: the settings after every layer has
// been applied, written as TOML that the loader reads back, with passwords
// and the API secret masked.
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"

namespace vh {

// Shown instead of every password and the API secret.
inline constexpr const char* kMaskedSecret = "********";

// The effective settings as a TOML document. Optional keys that are not set
// appear as comments, so the output lists every key the service knows.
std::string describe_settings(const Settings& settings);

// The configuration files load_settings(config_path) reads, in order: the
// given file, or the ones of the default lookup that exist.
std::vector<std::string> configuration_files(const std::optional<std::string>& config_path);

// Files that every local user may read although they hold a secret: the
// configuration files of configuration_files(config_path) whose text holds
// any password (servers', the emulator's and its users') or a secret of
// `settings` (the API's, the webhooks'), and the TLS key files.
std::vector<std::string> files_exposing_secrets(const std::optional<std::string>& config_path,
                                                const Settings& settings);

// The whole report: a comment naming the files read, then describe_settings.
std::string describe_configuration(const std::optional<std::string>& config_path,
                                   const Settings& settings);

}  // namespace vh
