// Reading the merged value tree into the Settings records, with the value
// conversions that make text (environment variables, YAML, INI) usable for
// numbers and booleans.
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>

#include "config/loader.hpp"
#include "util/ascii.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"
#include "util/ups_name.hpp"

namespace vh::config {
namespace {

constexpr std::uint64_t kPortMax = 65535;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::string shown(std::string_view text) {
    return debug_quote(text);
}

// Optional sign and at least one decimal digit, nothing else.
bool is_integer_text(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

Result<std::uint64_t> from_integer_text(std::string_view s, std::uint64_t max) {
    const std::string as_written(s);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    if (negative && s != "0") return make_error(as_written + " is negative (expected 0 or more)");
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v > max)
        return make_error(as_written + " is out of range (0 to " + std::to_string(max) + ")");
    return v;
}

// "0x" or "0X" and hexadecimal digits, as TOML, JSON5 and the YAML 1.2 core
// schema write integers; nothing else.
bool is_hex_text(std::string_view s) {
    if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
    for (char c : s.substr(2))
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

Result<std::uint64_t> from_hex_text(std::string_view s, std::uint64_t max) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, 16);
    if (ec != std::errc() || end != s.data() + s.size() || v > max)
        return make_error(std::string(s) + " is out of range (0 to " + std::to_string(max) + ")");
    return v;
}

Result<std::uint64_t> from_double(double d, const std::string& shown_as, std::uint64_t max) {
    if (std::isnan(d) || std::floor(d) != d) return make_error(shown_as + " is not a whole number");
    if (d < 0) return make_error(shown_as + " is negative (expected 0 or more)");
    // 2^64 is the first double above every uint64; compare before converting.
    if (d >= 18446744073709551616.0 || static_cast<std::uint64_t>(d) > max)
        return make_error(shown_as + " is out of range (0 to " + std::to_string(max) + ")");
    return static_cast<std::uint64_t>(d);
}

std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    (void)ec;
    return std::string(buf, end);
}

// A SHA-256 fingerprint as 64 lower-case hex digits; colons and case as
// the tools print them are accepted.
Result<std::string> normalize_fingerprint(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            out.clear();
            break;
        }
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (out.size() != 64)
        return make_error(shown(text) +
                          " is not a SHA-256 fingerprint (64 hex digits, colons allowed)");
    return out;
}

std::string found(const ConfigValue& v) {
    return std::string("found ") + kind_name(v.kind());
}

// Reading fails by throwing this inside read_settings; it never leaves it.
struct ReadFailure {
    std::string message;
};

class SettingsReader {
  public:
    Settings read(const ConfigValue& root) {
        Settings s;
        s.server = read_server(required(root, "server", ""), "server");
        s.nut_servers = read_nut_servers(required(root, "nut_servers", ""), "nut_servers");
        if (const auto* v = root.find("emulator")) s.emulator = read_emulator(*v, "emulator");
        if (const auto* v = root.find("logging")) s.logging = read_logging(*v, "logging");
        if (const auto* v = root.find("history")) s.history = read_history(*v, "history");
        if (const auto* v = root.find("notify")) s.notify = read_notify(*v, "notify");
        check_port_clashes(root, s);
        s.notices = std::move(notices_);
        return s;
    }

  private:
    std::vector<std::string> notices_;

    [[noreturn]] static void fail(const ConfigValue& v, const std::string& path,
                                  const std::string& what) {
        std::string msg = "invalid value for `" + path + "`";
        if (!v.origin().empty()) msg += " from " + v.origin();
        throw ReadFailure{msg + ": " + what};
    }

    template <class T>
    static T take(Result<T> r, const ConfigValue& v, const std::string& path) {
        if (!r) fail(v, path, r.error().message);
        return std::move(r).value();
    }

    static std::string join(const std::string& parent, std::string_view key) {
        return parent.empty() ? std::string(key) : parent + "." + std::string(key);
    }

    // The member `key` of `table` (at `path`), which must be present.
    static const ConfigValue& required(const ConfigValue& table, std::string_view key,
                                       const std::string& path) {
        if (const auto* v = table.find(key)) return *v;
        std::string msg = "missing field `" + std::string(key) + "`";
        if (!path.empty()) {
            msg += " in `" + path + "`";
            if (!table.origin().empty()) msg += " (from " + table.origin() + ")";
        }
        throw ReadFailure{msg};
    }

    static void expect_table(const ConfigValue& v, const std::string& path) {
        if (!v.is_table()) fail(v, path, "expected a table, " + found(v));
    }
    static const ConfigValue::List& expect_list(const ConfigValue& v, const std::string& path) {
        if (!v.is_list()) fail(v, path, "expected a list, " + found(v));
        return v.as_list();
    }

    static std::uint16_t port(const ConfigValue& v, const std::string& path) {
        return static_cast<std::uint16_t>(take(to_unsigned(v, kPortMax), v, path));
    }
    static std::uint64_t unsigned64(const ConfigValue& v, const std::string& path) {
        return take(to_unsigned(v, kU64Max), v, path);
    }
    // Seconds between polling cycles, moved into kPollIntervalRange.
    std::uint64_t interval(const ConfigValue& v, const std::string& path) {
        const std::uint64_t n = unsigned64(v, path);
        const auto [min, max] = kPollIntervalRange;
        if (n >= min && n <= max) return n;
        const std::uint64_t used = n < min ? min : max;
        std::string note = "`" + path + "` = " + std::to_string(n);
        if (!v.origin().empty()) note += " from " + v.origin();
        notices_.push_back(note + " is outside the accepted range (" + std::to_string(min) +
                           " to " + std::to_string(max) + " seconds); using " +
                           std::to_string(used));
        return used;
    }
    // A time limit in milliseconds: 0 is refused, above the range it is lowered.
    std::uint64_t time_limit_ms(const ConfigValue& v, const std::string& path) {
        const std::uint64_t n = unsigned64(v, path);
        const auto [min, max] = kUpstreamTimeoutRangeMs;
        const std::string range = std::to_string(min) + " to " + std::to_string(max) + " ms";
        if (n < min)
            fail(v, path,
                 std::to_string(n) + " is out of range (" + range + "; larger values count as " +
                     std::to_string(max) + ")");
        if (n <= max) return n;
        std::string note = "`" + path + "` = " + std::to_string(n);
        if (!v.origin().empty()) note += " from " + v.origin();
        notices_.push_back(note + " is above the accepted range (" + range + "); using " +
                           std::to_string(max));
        return max;
    }
    static std::string text(const ConfigValue& v, const std::string& path) {
        return take(to_text(v), v, path);
    }
    static bool boolean(const ConfigValue& v, const std::string& path) {
        return take(to_bool(v), v, path);
    }
    static std::optional<std::string> optional_text(const ConfigValue& table, std::string_view key,
                                                    const std::string& path) {
        if (const auto* v = table.find(key)) return text(*v, join(path, key));
        return std::nullopt;
    }

    ServerConfig read_server(const ConfigValue& v, const std::string& path) {
        expect_table(v, path);
        ServerConfig c;
        c.port = port(required(v, "port", path), join(path, "port"));
        c.mode = text(required(v, "mode", path), join(path, "mode"));
        if (const auto* x = v.find("poll_interval"))
            c.poll_interval = interval(*x, join(path, "poll_interval"));
        if (const auto* x = v.find("poll_interval_alert"))
            c.poll_interval_alert = interval(*x, join(path, "poll_interval_alert"));
        c.api_secret = optional_text(v, "api_secret", path);
        if (const auto* x = v.find("upstream_connect_timeout_ms"))
            c.upstream_connect_timeout_ms =
                time_limit_ms(*x, join(path, "upstream_connect_timeout_ms"));
        if (const auto* x = v.find("upstream_read_timeout_ms"))
            c.upstream_read_timeout_ms = time_limit_ms(*x, join(path, "upstream_read_timeout_ms"));
        if (const auto* x = v.find("state_dir")) {
            c.state_dir = text(*x, join(path, "state_dir"));
            if (c.state_dir.empty()) fail(*x, join(path, "state_dir"), "must not be empty");
        }
        if (const auto* x = v.find("site")) {
            c.site = text(*x, join(path, "site"));
            // Prometheus reads an empty label as no label at all.
            if (c.site->empty()) fail(*x, join(path, "site"), "must not be empty");
        }
        if (const auto* x = v.find("tls")) c.tls = read_https(*x, join(path, "tls"));
        return c;
    }

    HttpsConfig read_https(const ConfigValue& v, const std::string& path) {
        expect_table(v, path);
        HttpsConfig c;
        c.cert_file = text(required(v, "cert_file", path), join(path, "cert_file"));
        c.key_file = text(required(v, "key_file", path), join(path, "key_file"));
        if (const auto* x = v.find("plain_loopback_port"))
            c.plain_loopback_port = port(*x, join(path, "plain_loopback_port"));
        if (const auto* x = v.find("handshake_timeout_ms"))
            c.handshake_timeout_ms = time_limit_ms(*x, join(path, "handshake_timeout_ms"));
        return c;
    }

    EmulatorTlsConfig read_emulator_tls(const ConfigValue& v, const std::string& path) {
        expect_table(v, path);
        EmulatorTlsConfig c;
        c.cert_file = text(required(v, "cert_file", path), join(path, "cert_file"));
        c.key_file = text(required(v, "key_file", path), join(path, "key_file"));
        if (const auto* x = v.find("require_for_login"))
            c.require_for_login = boolean(*x, join(path, "require_for_login"));
        if (const auto* x = v.find("handshake_timeout_ms"))
            c.handshake_timeout_ms = time_limit_ms(*x, join(path, "handshake_timeout_ms"));
        return c;
    }

    std::vector<NutServerSettings> read_nut_servers(const ConfigValue& v, const std::string& path) {
        std::vector<NutServerSettings> out;
        const auto& items = expect_list(v, path);
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& item = items[i];
            const std::string at = path + "[" + std::to_string(i) + "]";
            expect_table(item, at);
            NutServerSettings s;
            s.host = text(required(item, "host", at), join(at, "host"));
            s.port = port(required(item, "port", at), join(at, "port"));
            s.username = optional_text(item, "username", at);
            s.password = optional_text(item, "password", at);
            if (const auto* tags = item.find("tags")) {
                const std::string tags_at = join(at, "tags");
                std::vector<std::string> list;
                const auto& tag_items = expect_list(*tags, tags_at);
                for (std::size_t k = 0; k < tag_items.size(); ++k)
                    list.push_back(text(tag_items[k], tags_at + "[" + std::to_string(k) + "]"));
                s.tags = std::move(list);
            }
            if (const auto* x = item.find("starttls")) {
                const std::string mode_at = join(at, "starttls");
                s.starttls = text(*x, mode_at);
                if (s.starttls != "off" && s.starttls != "try" && s.starttls != "require")
                    fail(*x, mode_at, shown(s.starttls) + " is not one of off, try, require");
            }
            if (const auto* names = item.find("names"))
                s.names = read_pins(*names, join(at, "names"));
            if (const auto* x = item.find("max_units")) {
                const std::string cap_at = join(at, "max_units");
                s.max_units = take(to_unsigned(*x, kMaxUnitsLimit), *x, cap_at);
                if (s.max_units < 1) fail(*x, cap_at, "must be at least 1");
            }
            if (const auto* x = item.find("max_cache_bytes")) {
                const std::string cap_at = join(at, "max_cache_bytes");
                s.max_cache_bytes = take(to_unsigned(*x, kMaxCacheBytesLimit), *x, cap_at);
                if (s.max_cache_bytes < kMaxCacheBytesMin)
                    fail(*x, cap_at, "must be at least " + std::to_string(kMaxCacheBytesMin));
            }
            s.tls_ca_file = optional_text(item, "tls_ca_file", at);
            if (const auto* x = item.find("tls_fingerprint")) {
                const std::string pin_at = join(at, "tls_fingerprint");
                s.tls_fingerprint = take(normalize_fingerprint(text(*x, pin_at)), *x, pin_at);
                // A pin is only worth something over TLS: "try" would send the
                // password in clear text to a server (or a man in the middle)
                // that does not offer STARTTLS, and "off" would ignore the pin.
                if (s.starttls != "require") {
                    notices_.push_back("`" + pin_at + "` is pinned, so STARTTLS is required (`" +
                                       join(at, "starttls") + "` = \"" + s.starttls +
                                       "\" is read as \"require\")");
                    s.starttls = "require";
                }
            }
            out.push_back(std::move(s));
        }
        check_pins(v, path, out);
        return out;
    }

    // The listeners' ports: two of them on one port would leave the second
    // unable to listen once the service is half started. Port 0 (any free
    // port) never clashes.
    static void check_port_clashes(const ConfigValue& root, const Settings& s) {
        struct Listener {
            const char* path;
            std::uint16_t port;
        };
        std::vector<Listener> listeners{{"server.port", s.server.port}};
        if (s.server.tls && s.server.tls->plain_loopback_port)
            listeners.push_back(
                {"server.tls.plain_loopback_port", *s.server.tls->plain_loopback_port});
        if (s.emulator) listeners.push_back({"emulator.port", s.emulator->port});
        for (std::size_t i = 1; i < listeners.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (listeners[i].port == 0 || listeners[i].port != listeners[j].port) continue;
                const std::string what = std::to_string(listeners[i].port) +
                                         " is already the port of `" + listeners[j].path + "`";
                // Where the value came from, when a source gave it.
                const ConfigValue* v = &root;
                for (const auto& key : split_path(listeners[i].path))
                    v = v ? v->find(key) : nullptr;
                if (v) fail(*v, listeners[i].path, what);
                throw ReadFailure{"invalid value for `" + std::string(listeners[i].path) +
                                  "`: " + what};
            }
        }
    }

    static std::vector<std::string> split_path(std::string_view path) {
        std::vector<std::string> keys;
        for (std::size_t start = 0;;) {
            const auto dot = path.find('.', start);
            keys.emplace_back(path.substr(start, dot - start));
            if (dot == std::string_view::npos) return keys;
            start = dot + 1;
        }
    }

    // nut_servers[].names: a unit's name on the server -> the name the
    // gateway offers it under, which must be a valid UPS name.
    static std::map<std::string, std::string> read_pins(const ConfigValue& v,
                                                        const std::string& path) {
        expect_table(v, path);
        std::map<std::string, std::string> pins;
        for (const auto& [unit, value] : v.as_table()) {
            const std::string at = path + "." + unit;
            std::string name = text(value, at);
            if (!is_valid_ups_name(name))
                fail(value, at,
                     shown(name) + " is not a valid UPS name (letters, digits, '-', '_' and '.', " +
                         std::to_string(kMaxUpsNameLength) +
                         " bytes at most, not starting with '-')");
            pins.emplace(unit, std::move(name));
        }
        return pins;
    }

    // No two units pinned to one name, no unit pinned to two names (one
    // server configured twice).
    static void check_pins(const ConfigValue& v, const std::string& path,
                           const std::vector<NutServerSettings>& servers) {
        using Unit = std::tuple<std::string, std::uint16_t, std::string>;
        std::map<std::string, std::pair<Unit, std::size_t>> by_name;
        std::map<Unit, std::pair<std::string, std::size_t>> by_unit;
        const auto where = [&](std::size_t i, const std::string& unit) {
            return path + "[" + std::to_string(i) + "].names." + unit;
        };
        for (std::size_t i = 0; i < servers.size(); ++i) {
            for (const auto& [unit, name] : servers[i].names) {
                const Unit key{servers[i].host, servers[i].port, unit};
                const ConfigValue& at = v.as_list()[i];
                if (auto [it, fresh] = by_name.try_emplace(name, key, i);
                    !fresh && it->second.first != key)
                    fail(at, where(i, unit),
                         shown(name) + " is pinned to " +
                             where(it->second.second, std::get<2>(it->second.first)) + " too");
                if (auto [it, fresh] = by_unit.try_emplace(key, name, i);
                    !fresh && it->second.first != name)
                    fail(at, where(i, unit),
                         "the same unit is pinned to " + shown(it->second.first) + " by " +
                             where(it->second.second, unit));
            }
        }
    }

    NutEmulatorConfig read_emulator(const ConfigValue& v, const std::string& path) {
        expect_table(v, path);
        NutEmulatorConfig c;
        if (const auto* x = v.find("port")) c.port = port(*x, join(path, "port"));
        if (const auto* list = v.find("virtual_ups")) {
            const std::string list_at = join(path, "virtual_ups");
            const auto& items = expect_list(*list, list_at);
            for (std::size_t i = 0; i < items.size(); ++i) {
                const auto& item = items[i];
                const std::string at = list_at + "[" + std::to_string(i) + "]";
                expect_table(item, at);
                VirtualUpsConfig u;
                u.name = text(required(item, "name", at), join(at, "name"));
                u.tag = text(required(item, "tag", at), join(at, "tag"));
                u.description = optional_text(item, "description", at);
                if (const auto* x = item.find("strict")) u.strict = boolean(*x, join(at, "strict"));
                c.virtual_ups.push_back(std::move(u));
            }
        }
        c.username = optional_text(v, "username", path);
        c.password = optional_text(v, "password", path);
        if (const auto* list = v.find("users")) {
            c.users = read_users(*list, join(path, "users"));
            // One name, one password: the single pair may not shadow a user.
            for (const auto& u : c.users)
                if (c.username && u.name == *c.username)
                    fail(*list, join(path, "users"),
                         debug_quote(u.name) + " is also `" + join(path, "username") + "`");
        }
        if (const auto* x = v.find("max_connections")) {
            const std::string at = join(path, "max_connections");
            c.max_connections = take(to_unsigned(*x, kEmulatorMaxConnectionsLimit), *x, at);
            // No connection at all would leave the emulator listening uselessly.
            if (c.max_connections == 0) fail(*x, at, "must be at least 1");
        }
        if (const auto* x = v.find("max_connections_per_address")) {
            const std::string at = join(path, "max_connections_per_address");
            c.max_connections_per_address =
                take(to_unsigned(*x, kEmulatorMaxConnectionsLimit), *x, at);
            if (c.max_connections_per_address == 0) fail(*x, at, "must be at least 1");
        }
        if (const auto* x = v.find("tls")) c.tls = read_emulator_tls(*x, join(path, "tls"));
        return c;
    }

    HistoryConfig read_history(const ConfigValue& v, const std::string& path) {
        expect_table(v, path);
        HistoryConfig c;
        if (const auto* x = v.find("enabled")) c.enabled = boolean(*x, join(path, "enabled"));
        if (const auto* list = v.find("variables")) {
            const std::string at = join(path, "variables");
            const auto& items = expect_list(*list, at);
            c.variables.clear();
            for (std::size_t i = 0; i < items.size(); ++i)
                c.variables.push_back(text(items[i], at + "[" + std::to_string(i) + "]"));
        }
        // Each at least 1: a zero would keep nothing at all.
        const auto positive = [&](std::string_view key, std::uint64_t& field, std::uint64_t max) {
            const auto* x = v.find(key);
            if (!x) return;
            const std::string at = join(path, key);
            field = take(to_unsigned(*x, max), *x, at);
            if (field == 0) fail(*x, at, "must be at least 1");
        };
        positive("raw_hours", c.raw_hours, 24 * 366);
        positive("minute_days", c.minute_days, 3660);
        positive("retention_days", c.retention_days, 36600);
        positive("max_size_mb", c.max_size_mb, 1024 * 1024);
        positive("maintenance_interval", c.maintenance_interval, 86400);
        return c;
    }

    // A list of words; `upper` upper-cases them (action words are not case
    // sensitive, instant command names are).
    static std::vector<std::string> words(const ConfigValue& v, const std::string& path,
                                          bool upper) {
        std::vector<std::string> out;
        const auto& items = expect_list(v, path);
        for (std::size_t k = 0; k < items.size(); ++k) {
            std::string word = text(items[k], path + "[" + std::to_string(k) + "]");
            if (upper)
                for (char& ch : word)
                    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
            out.push_back(std::move(word));
        }
        return out;
    }

    static std::vector<EmulatorUser> read_users(const ConfigValue& v, const std::string& path) {
        std::vector<EmulatorUser> out;
        const auto& items = expect_list(v, path);
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& item = items[i];
            const std::string at = path + "[" + std::to_string(i) + "]";
            expect_table(item, at);
            EmulatorUser u;
            const auto& name = required(item, "name", at);
            u.name = text(name, join(at, "name"));
            if (u.name.empty()) fail(name, join(at, "name"), "must not be empty");
            for (const auto& earlier : out)
                if (earlier.name == u.name)
                    fail(name, join(at, "name"), debug_quote(u.name) + " is listed twice");
            u.password = text(required(item, "password", at), join(at, "password"));
            if (const auto* x = item.find("upsmon")) {
                const std::string role = text(*x, join(at, "upsmon"));
                // upsd.users still accepts the old words for the two roles.
                if (iequals_ascii(role, "primary") || iequals_ascii(role, "master"))
                    u.upsmon = UpsmonRole::primary;
                else if (iequals_ascii(role, "secondary") || iequals_ascii(role, "slave"))
                    u.upsmon = UpsmonRole::secondary;
                else
                    fail(*x, join(at, "upsmon"),
                         debug_quote(role) + " is not a role (expected primary or secondary)");
            }
            if (const auto* x = item.find("actions"))
                u.actions = words(*x, join(at, "actions"), true);
            if (const auto* x = item.find("instcmds"))
                u.instcmds = words(*x, join(at, "instcmds"), false);
            out.push_back(std::move(u));
        }
        return out;
    }

    static std::vector<std::string> text_list(const ConfigValue& v, const std::string& path) {
        const auto& items = expect_list(v, path);
        std::vector<std::string> out;
        for (std::size_t i = 0; i < items.size(); ++i)
            out.push_back(text(items[i], path + "[" + std::to_string(i) + "]"));
        return out;
    }

    NotifyConfig read_notify(const ConfigValue& v, const std::string& path) {
        expect_table(v, path);
        NotifyConfig c;
        const auto bounded = [&](std::string_view key, std::uint64_t& field, std::uint64_t min,
                                 std::uint64_t max) {
            const auto* x = v.find(key);
            if (!x) return;
            const std::string at = join(path, key);
            field = take(to_unsigned(*x, max), *x, at);
            if (field < min) fail(*x, at, "must be at least " + std::to_string(min));
        };
        bounded("debounce_s", c.debounce_s, 0, 86400);
        bounded("retry_initial_ms", c.retry_initial_ms, 1, 86400000);
        bounded("retry_max_ms", c.retry_max_ms, 1, 7 * 86400000ULL);
        bounded("max_attempts", c.max_attempts, 1, 1000);
        bounded("queue_limit", c.queue_limit, 1, kNotifyQueueLimitMax);
        if (c.retry_max_ms < c.retry_initial_ms)
            fail(*v.find("retry_max_ms"), join(path, "retry_max_ms"),
                 "must not be below `" + join(path, "retry_initial_ms") + "`");
        if (const auto* list = v.find("targets")) {
            const std::string list_at = join(path, "targets");
            const auto& items = expect_list(*list, list_at);
            for (std::size_t i = 0; i < items.size(); ++i) {
                const auto& item = items[i];
                const std::string at = list_at + "[" + std::to_string(i) + "]";
                expect_table(item, at);
                NotifyTargetConfig t;
                t.name = text(required(item, "name", at), join(at, "name"));
                t.url = text(required(item, "url", at), join(at, "url"));
                if (const auto* x = item.find("kinds")) t.kinds = text_list(*x, join(at, "kinds"));
                if (const auto* x = item.find("units")) t.units = text_list(*x, join(at, "units"));
                if (const auto* x = item.find("tags")) t.tags = text_list(*x, join(at, "tags"));
                t.secret = optional_text(item, "secret", at);
                t.body_template = optional_text(item, "template", at);
                if (const auto* x = item.find("content_type"))
                    t.content_type = text(*x, join(at, "content_type"));
                if (const auto* x = item.find("timeout_ms")) {
                    const std::string t_at = join(at, "timeout_ms");
                    t.timeout_ms = take(to_unsigned(*x, 600000), *x, t_at);
                    if (t.timeout_ms == 0) fail(*x, t_at, "must be at least 1");
                }
                t.ca_file = optional_text(item, "ca_file", at);
                c.targets.push_back(std::move(t));
            }
        }
        return c;
    }

    LoggingConfig read_logging(const ConfigValue& v, const std::string& path) {
        expect_table(v, path);
        LoggingConfig c;
        c.enabled = boolean(required(v, "enabled", path), join(path, "enabled"));
        if (const auto* x = v.find("dir")) c.dir = text(*x, join(path, "dir"));
        if (const auto* x = v.find("file")) c.file = text(*x, join(path, "file"));
        return c;
    }
};

}  // namespace

Result<std::uint64_t> to_unsigned(const ConfigValue& value, std::uint64_t max) {
    switch (value.kind()) {
        case ConfigValue::Kind::Integer:
            return from_integer_text(value.integer_digits(), max);
        case ConfigValue::Kind::Float:
            return from_double(value.as_float(), float_text(value.as_float()), max);
        case ConfigValue::Kind::Text: {
            const std::string& s = value.as_text();
            if (is_integer_text(s)) return from_integer_text(s, max);
            if (is_hex_text(s)) return from_hex_text(s, max);
            // Decimal text such as "8080.0" or "1e3" counts when it is whole.
            if (auto d = parse_decimal(s, false)) return from_double(*d, shown(s), max);
            return make_error(shown(s) + " is not a number");
        }
        default:
            return make_error("expected a whole number, " + found(value));
    }
}

Result<bool> to_bool(const ConfigValue& value) {
    switch (value.kind()) {
        case ConfigValue::Kind::Bool:
            return value.as_bool();
        case ConfigValue::Kind::Integer:
            // The numbers 1 and 0 mean what their texts "1" and "0" mean.
            if (value.integer_digits() == "1") return true;
            if (value.integer_digits() == "0") return false;
            return make_error(value.integer_digits() + " is not a boolean (expected 1 or 0)");
        case ConfigValue::Kind::Text: {
            const std::string& s = value.as_text();
            for (auto word : {"true", "on", "yes", "1"})
                if (iequals_ascii(s, word)) return true;
            for (auto word : {"false", "off", "no", "0"})
                if (iequals_ascii(s, word)) return false;
            return make_error(shown(s) +
                              " is not a boolean (expected true/false, on/off, yes/no or 1/0)");
        }
        default:
            return make_error("expected a boolean, " + found(value));
    }
}

Result<std::string> to_text(const ConfigValue& value) {
    switch (value.kind()) {
        case ConfigValue::Kind::Text:
            return value.as_text();
        // A number or boolean where text is expected (`password = 1234` in a
        // file) is taken as its text.
        case ConfigValue::Kind::Integer:
            return value.integer_digits();
        case ConfigValue::Kind::Float:
            return float_text(value.as_float());
        case ConfigValue::Kind::Bool:
            return std::string(value.as_bool() ? "true" : "false");
        default:
            return make_error("expected text, " + found(value));
    }
}

Result<Settings> read_settings(const ConfigValue& root) {
    try {
        if (!root.is_table()) return make_error("the configuration is not a table");
        return SettingsReader().read(root);
    } catch (const ReadFailure& f) {
        return make_error(f.message);
    }
}

}  // namespace vh::config
