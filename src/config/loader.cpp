// The layered loader: defaults, the configuration file(s), the VHN__
// environment source, merged in that order and read into Settings; then the
// individual VHN_* variables.
#include "config/loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <tuple>

#include "config/readers.hpp"
#include "util/ascii.hpp"
#include "util/text.hpp"

extern char** environ;

namespace vh::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEnvPrefix = "vhn__";  // compared after lower-casing
constexpr std::string_view kEnvSeparator = "__";

// A file for lookup purposes: anything that exists and is not a directory
// (a directory named "config" beside config.toml must not hide it).
bool file_exists(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::string extension_list() {
    std::string out;
    for (auto ext : kExtensionOrder) {
        if (!out.empty()) out += ", ";
        out += ext;
    }
    return out;
}

enum class ReadStatus { Ok, Unreadable, NotRegular, TooLarge };

// "a FIFO", "a directory", ... for a file that is not a regular file.
const char* file_type_name(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a directory";
    return "a special file";
}

// Opening does not wait (a FIFO without a writer would block open and read
// for ever), and only a regular file is read: what the descriptor refers to
// is checked, not the name, so nothing swapped in between can slip through.
ReadStatus read_whole_file(const fs::path& path, std::string& out, std::string& reason) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        reason = std::strerror(errno);
        return ReadStatus::Unreadable;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        reason = std::strerror(errno);
        return ReadStatus::Unreadable;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = file_type_name(st.st_mode);
        return ReadStatus::NotRegular;
    }
    out.clear();
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            reason = std::strerror(errno);
            return ReadStatus::Unreadable;
        }
        if (n == 0) return ReadStatus::Ok;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > kMaxConfigFileBytes) return ReadStatus::TooLarge;
    }
}

bool parse_port_text(const std::string& s, std::uint16_t& port) {
    std::string_view digits = s;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 5) return false;
    unsigned v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return false;
    port = static_cast<std::uint16_t>(v);
    return true;
}

Result<Settings> load(const std::optional<std::string>& config_path) {
    // The run mode only picks the second optional file.
    const std::string run_mode = process_variable("RUN_MODE").value_or("development");

    ConfigValue merged = defaults_layer();

    std::vector<std::pair<std::string, bool>> sources;
    if (config_path) {
        sources.emplace_back(*config_path, true);
    } else {
        sources.emplace_back("config", false);
        sources.emplace_back("config." + run_mode, false);
    }
    for (const auto& [base, required] : sources) {
        auto layer = read_file_source(base, required);
        if (!layer) return layer.take_error();
        if (*layer) merge_into(merged, std::move(**layer));
    }

    auto env = environment_layer(process_environment());
    if (!env) return env.take_error();
    merge_into(merged, std::move(env).value());

    auto settings = read_settings(merged);
    if (!settings) return settings.take_error();
    apply_individual_variables(*settings, process_variable);
    return settings;
}

}  // namespace

std::optional<FileFormat> format_for_extension(std::string_view ext) {
    if (ext == "toml") return FileFormat::Toml;
    if (ext == "json") return FileFormat::Json;
    if (ext == "yaml" || ext == "yml") return FileFormat::Yaml;
    if (ext == "ini") return FileFormat::Ini;
    if (ext == "ron") return FileFormat::Ron;
    if (ext == "json5") return FileFormat::Json5;
    return std::nullopt;
}

Result<ConfigValue> parse_document(FileFormat format, std::string_view text,
                                   const std::string& origin) {
    switch (format) {
        case FileFormat::Toml:
            return parse_toml(text, origin);
        case FileFormat::Json:
            return parse_json(text, origin);
        case FileFormat::Yaml:
            return parse_yaml(text, origin);
        case FileFormat::Ini:
            return parse_ini(text, origin);
        case FileFormat::Ron:
            return parse_ron(text, origin);
        case FileFormat::Json5:
            return parse_json5(text, origin);
    }
    return make_error("unknown format for " + origin);
}

FileLookup find_config_file(const std::string& base) {
    FileLookup out;
    const fs::path exact(base);
    if (file_exists(exact)) {
        out.path = exact;
        std::string ext = exact.extension().string();
        if (!ext.empty()) ext.erase(0, 1);  // the dot
        if (auto f = format_for_extension(ext)) {
            out.status = FileLookup::Status::Found;
            out.format = *f;
        } else {
            out.status = FileLookup::Status::Unsupported;
        }
        return out;
    }
    // Appended, never replacing: config.development -> config.development.toml.
    for (auto ext : kExtensionOrder) {
        fs::path candidate(base + "." + std::string(ext));
        if (file_exists(candidate)) {
            out.status = FileLookup::Status::Found;
            out.path = candidate;
            out.format = *format_for_extension(ext);
            return out;
        }
    }
    out.status = FileLookup::Status::NotFound;
    return out;
}

Result<std::optional<ConfigValue>> read_file_source(const std::string& base, bool required) {
    const FileLookup found = find_config_file(base);
    const std::string name = found.path.string();
    switch (found.status) {
        case FileLookup::Status::NotFound:
            if (!required) return std::optional<ConfigValue>();
            return make_error("configuration file " + debug_quote(base) +
                              " not found (also looked for it with the extensions " +
                              extension_list() + ")");
        case FileLookup::Status::Unsupported:
            if (!required) return std::optional<ConfigValue>();
            return make_error("configuration file " + debug_quote(name) +
                              " has an unsupported format (the extension must be one of " +
                              extension_list() + ")");
        case FileLookup::Status::Found:
            break;
    }

    std::string text, reason;
    switch (read_whole_file(found.path, text, reason)) {
        case ReadStatus::Ok:
            break;
        case ReadStatus::Unreadable:
            if (!required) return std::optional<ConfigValue>();
            return make_error("cannot read configuration file " + debug_quote(name) + ": " +
                              reason);
        case ReadStatus::NotRegular:
            // Refused even for an optional file, like an oversized one: it
            // was found, and reading it could wait for ever.
            return make_error("configuration file " + debug_quote(name) +
                              " is not a regular file (it is " + reason + ")");
        case ReadStatus::TooLarge:
            // Refused even for an optional file: it was found, and silently
            // ignoring a file someone put there would hide the problem.
            return make_error("configuration file " + debug_quote(name) + " is larger than " +
                              std::to_string(kMaxConfigFileBytes / (1024 * 1024)) + " MiB");
    }

    auto parsed = parse_document(found.format, text, name);
    if (!parsed) return parsed.take_error();
    ConfigValue value = std::move(parsed).value();
    drop_null_members(value);
    if (value.is_null()) value = ConfigValue::table();  // an empty YAML document
    if (!value.is_table())
        return make_error("the top level of " + name + " must be a table, found " +
                          kind_name(value.kind()));
    value.set_origin(name);
    return std::optional<ConfigValue>(std::move(value));
}

ConfigValue defaults_layer() {
    ConfigValue::Table server;
    server["port"] = ConfigValue::integer(8080);
    server["mode"] = ConfigValue::text("passive");
    server["poll_interval"] = ConfigValue::integer(10);
    server["poll_interval_alert"] = ConfigValue::integer(2);
    ConfigValue::Table root;
    root["server"] = ConfigValue::table(std::move(server));
    ConfigValue v = ConfigValue::table(std::move(root));
    v.set_origin("the built-in defaults");
    return v;
}

Environment process_environment() {
    Environment out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
        if (!is_valid_utf8(name) || !is_valid_utf8(value)) continue;
        out.emplace_back(std::string(name), std::string(value));
    }
    return out;
}

Result<ConfigValue> environment_layer(const Environment& vars) {
    struct Entry {
        std::string key;  // lower-cased, prefix removed
        const std::string* name;
        const std::string* value;
    };
    std::vector<Entry> entries;
    for (const auto& [name, value] : vars) {
        std::string lowered = to_lower_ascii(name);
        if (lowered.rfind(kEnvPrefix, 0) != 0) continue;
        entries.push_back({lowered.substr(kEnvPrefix.size()), &name, &value});
    }
    // The environment has no order of its own; sorting makes a conflict
    // (VHN__SERVER next to VHN__SERVER__PORT) come out the same every time.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.key, *a.name) < std::tie(b.key, *b.name);
    });

    ConfigValue root = ConfigValue::table();
    for (const auto& e : entries) {
        const std::string origin = "environment variable " + *e.name;
        std::vector<std::string> path;
        for (std::size_t start = 0;;) {
            auto sep = e.key.find(kEnvSeparator, start);
            path.push_back(e.key.substr(start, sep - start));
            if (sep == std::string::npos) break;
            start = sep + kEnvSeparator.size();
        }
        if (path.size() > static_cast<std::size_t>(kMaxNesting))
            return make_error(origin + " names a key nested deeper than " +
                              std::to_string(kMaxNesting) + " levels");
        ConfigValue* at = &root;
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            auto& slot = at->as_table()[path[i]];
            if (!slot.is_table()) {
                slot = ConfigValue::table();
                slot.set_own_origin(origin);
            }
            at = &slot;
        }
        ConfigValue leaf = ConfigValue::text(*e.value);
        leaf.set_origin(origin);
        at->as_table()[path.back()] = std::move(leaf);
    }
    return root;
}

std::optional<std::string> process_variable(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

void apply_individual_variables(Settings& settings, const EnvLookup& lookup) {
    if (auto host = lookup("VHN_NUT_HOST")) {
        std::uint16_t port = 3493;
        if (!parse_port_text(lookup("VHN_NUT_PORT").value_or("3493"), port)) port = 3493;
        NutServerSettings server;
        server.host = std::move(*host);
        server.port = port;
        server.username = lookup("VHN_NUT_USER");
        server.password = lookup("VHN_NUT_PASS");
        settings.nut_servers.assign(1, std::move(server));
    }
    if (auto mode = lookup("VHN_MODE")) settings.server.mode = std::move(*mode);
    if (auto secret = lookup("VHN_API_SECRET")) settings.server.api_secret = std::move(*secret);
}

}  // namespace vh::config

namespace vh {

Result<Settings> load_settings(const std::optional<std::string>& config_path) {
    try {
        auto settings = config::load(config_path);
        if (settings) settings->loaded_at = std::chrono::system_clock::now();
        return settings;
    } catch (const std::exception& e) {
        // Out of memory or a library fault: still an error value, never a crash.
        return make_error(std::string("cannot load the configuration: ") + e.what());
    }
}

}  // namespace vh
