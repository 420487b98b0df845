#pragma once
// The pieces of load_settings, exposed for the configuration's own tests:
// file lookup, the layers, reading the merged tree into Settings, and the
// individual VHN_* variables applied afterwards.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config_value.hpp"
#include "config/settings.hpp"
#include "util/result.hpp"

namespace vh::config {

enum class FileFormat { Toml, Json, Yaml, Ini, Ron, Json5 };

// The extensions tried after a base name, in this order; the first file that
// exists is the one read.
inline constexpr std::string_view kExtensionOrder[] = {"toml", "json", "yaml", "yml",
                                                       "ini",  "ron",  "json5"};

// Exact, case-sensitive match of an extension (without the dot).
std::optional<FileFormat> format_for_extension(std::string_view extension);

Result<ConfigValue> parse_document(FileFormat format, std::string_view text,
                                   const std::string& origin);

struct FileLookup {
    enum class Status { Found, NotFound, Unsupported };
    Status status = Status::NotFound;
    std::filesystem::path path;            // Found and Unsupported: the file
    FileFormat format = FileFormat::Toml;  // Found only
};

// A file named exactly `base` wins (its extension decides the format, and an
// unknown one makes it Unsupported); otherwise base + "." + extension in
// kExtensionOrder. Relative names are taken from the working directory.
FileLookup find_config_file(const std::string& base);

// Largest configuration file read; anything bigger is refused, not truncated.
inline constexpr std::uintmax_t kMaxConfigFileBytes = 4 * 1024 * 1024;

// One file source. Returns its table (origins stamped with the file name),
// nothing when an optional source is absent, unsupported or unreadable, or an
// error: always when a found file does not parse, and for a required source
// also when it is absent, unsupported or unreadable.
Result<std::optional<ConfigValue>> read_file_source(const std::string& base, bool required);

ConfigValue defaults_layer();

using Environment = std::vector<std::pair<std::string, std::string>>;
// The process environment; variables whose name or value is not valid UTF-8
// are left out.
Environment process_environment();

// The "VHN__" source: names that begin with VHN__ in any letter case,
// lower-cased, prefix removed, "__" separating key levels; values are text.
Result<ConfigValue> environment_layer(const Environment& vars);

// One variable's value, or nothing when unset or not valid UTF-8 text.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_variable(const char* name);

// The accepted ranges of the durations, inclusive. Intervals outside theirs
// are moved to the nearest end, with a notice: 0 would make the poller spin,
// and from about 292 years on the nanosecond clock arithmetic overflows (a
// year already means "never" in practice). A time limit of 0 is refused, as
// every exchange would fail at once; above a day it is lowered to a day.
struct DurationRange {
    std::uint64_t min;
    std::uint64_t max;
};
inline constexpr DurationRange kPollIntervalRange{1, 365ull * 24 * 3600};
inline constexpr DurationRange kUpstreamTimeoutRangeMs{1, 24ull * 3600 * 1000};

// Reads the merged tree into Settings; the error names the key and the
// source that gave the value.
Result<Settings> read_settings(const ConfigValue& root);

// VHN_NUT_HOST (+ _PORT, _USER, _PASS), VHN_MODE and VHN_API_SECRET, applied
// to the record after it has been read.
void apply_individual_variables(Settings& settings, const EnvLookup& lookup);

// Conversions used when reading; the messages describe the value, the caller
// adds the key.
Result<std::uint64_t> to_unsigned(const ConfigValue& value, std::uint64_t max);
Result<bool> to_bool(const ConfigValue& value);
Result<std::string> to_text(const ConfigValue& value);

}  // namespace vh::config
