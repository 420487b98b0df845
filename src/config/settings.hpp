#pragma once
// The configuration tree, loaded once at start-up and never changed.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace vh {

// How the cache is kept fresh: a poller on a timer (active), or each
// metrics scrape (passive).
enum class Mode { active, passive };

// Bounds of a TLS handshake's time limit, in milliseconds.
inline constexpr std::uint64_t kTlsHandshakeTimeoutDefaultMs = 10000;

// HTTPS on the HTTP port: the certificate chain and key (PEM files), read
// again on SIGHUP.
struct HttpsConfig {
    std::string cert_file;
    std::string key_file;
    // Plain HTTP on 127.0.0.1 at this port beside HTTPS, for local tools.
    std::optional<std::uint16_t> plain_loopback_port;
    // A client that has not finished its handshake by then is dropped.
    std::uint64_t handshake_timeout_ms = kTlsHandshakeTimeoutDefaultMs;
};

struct ServerConfig {
    std::uint16_t port = 8080;
    // As the operator wrote it (the status page shows it); poll_mode() is
    // what it selects.
    std::string mode = "passive";
    // Seconds, 1 to one year (see kPollIntervalRange).
    std::uint64_t poll_interval = 10;
    std::uint64_t poll_interval_alert = 2;
    std::optional<std::string> api_secret;
    // Time limits for upstream NUT exchanges, in milliseconds: connecting,
    // and receiving a whole reply. 1 ms to one day (see kUpstreamTimeoutRangeMs).
    std::uint64_t upstream_connect_timeout_ms = 5000;
    std::uint64_t upstream_read_timeout_ms = 10000;
    // Where the service keeps what outlives a restart (its database),
    // relative to the working directory unless absolute; created when missing.
    std::string state_dir = "state";
    // Where this gateway stands (a site, a building): a `site` label on
    // every series of /metrics, so that series of several gateways gathered
    // in one place never collide. Absent: no such label. Never empty.
    std::optional<std::string> site;

    // Exactly "active" selects active mode; any other text, passive.
    Mode poll_mode() const { return mode == "active" ? Mode::active : Mode::passive; }

    // Absent: plain HTTP, as without TLS.
    std::optional<HttpsConfig> tls;
};

// Bounds of nut_servers[].max_units and .max_cache_bytes. The defaults are
// far above what a real upsd offers (a unit is a few kB of variables).
inline constexpr std::uint64_t kMaxUnitsDefault = 1000;
inline constexpr std::uint64_t kMaxUnitsLimit = 100000;
inline constexpr std::uint64_t kMaxCacheBytesDefault = 64ull << 20;
inline constexpr std::uint64_t kMaxCacheBytesMin = 4096;
inline constexpr std::uint64_t kMaxCacheBytesLimit = 64ull << 30;

struct NutServerSettings {
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::vector<std::string>> tags;
    // Pinned names: a unit's name on this server -> the name the gateway
    // offers it under, whatever names it had before. Valid UPS names, no
    // two units pinned to one name (checked when read).
    std::map<std::string, std::string> names;
    // STARTTLS towards this server: "off", "try" (when the server offers
    // it) or "require" (no credentials or data without it).
    std::string starttls = "off";
    // PEM file of the CAs its certificate must chain to; absent: the
    // system's, unless a fingerprint is pinned.
    std::optional<std::string> tls_ca_file;
    // SHA-256 of its certificate, 64 lower-case hex digits once read.
    std::optional<std::string> tls_fingerprint;
    // What this server may cost at most: the units offered (the rest of
    // its listing is not served) and the bytes of variables cached for
    // them (units whose variables do not fit are not served until they do).
    std::uint64_t max_units = kMaxUnitsDefault;
    std::uint64_t max_cache_bytes = kMaxCacheBytesDefault;
};

struct VirtualUpsConfig {
    std::string name;
    std::string tag;
    std::optional<std::string> description;
    bool strict = false;
};

// Bounds of emulator.max_connections; a larger value is refused, since every
// connection costs a descriptor.
inline constexpr std::uint64_t kEmulatorMaxConnectionsDefault = 1024;
inline constexpr std::uint64_t kEmulatorMaxConnectionsLimit = 1000000;

// STARTTLS on the emulator: its certificate chain and key (PEM files).
struct EmulatorTlsConfig {
    std::string cert_file;
    std::string key_file;
    // USERNAME, PASSWORD and LOGIN are refused until the client has started TLS.
    bool require_for_login = false;
    std::uint64_t handshake_timeout_ms = kTlsHandshakeTimeoutDefaultMs;
};

// The upsmon role of an emulator user, as `upsmon primary|secondary` gives it
// in upsd.users: a primary may LOGIN, PRIMARY (MASTER) and FSD, a secondary
// may LOGIN.
enum class UpsmonRole { none, primary, secondary };

// One entry of emulator.users.
struct EmulatorUser {
    std::string name;
    std::string password;
    UpsmonRole upsmon = UpsmonRole::none;
    // upsd.users actions: "SET" lets the user change variables, "FSD" lets a
    // user who is not a primary set forced shutdown. Upper case.
    std::vector<std::string> actions;
    // Instant commands the user may run; "ALL" for every one.
    std::vector<std::string> instcmds;
};

struct NutEmulatorConfig {
    std::uint16_t port = 3493;
    std::vector<VirtualUpsConfig> virtual_ups;
    // The single login of simple set-ups: when either is set, clients must
    // log in before reading, and the pair acts as an upsmon primary.
    std::optional<std::string> username;
    std::optional<std::string> password;
    // Named users with upsmon roles; when the list is not empty clients must
    // log in (as one of them, or with the single pair) before reading.
    std::vector<EmulatorUser> users;
    // Concurrent client connections; at the cap a client that never
    // completed a request, or one idle for a minute, is closed to make room,
    // or the newcomer is refused.
    std::uint64_t max_connections = kEmulatorMaxConnectionsDefault;
    // Connections one source address may hold; 0: half of the cap.
    std::uint64_t max_connections_per_address = 0;
    // Absent: STARTTLS is refused, as without TLS.
    std::optional<EmulatorTlsConfig> tls;
};

struct LoggingConfig {
    bool enabled = false;
    std::string dir = "logs";
    std::string file = "volthaven.log";
};

// What the service remembers (events and samples in the state directory's
// database) and for how long.
struct HistoryConfig {
    bool enabled = true;
    // Unit variables sampled at every poll (numbers only).
    std::vector<std::string> variables = {"battery.charge", "battery.runtime", "ups.load",
                                          "input.voltage", "output.voltage"};
    std::uint64_t raw_hours = 24;              // raw samples, then one-minute buckets
    std::uint64_t minute_days = 30;            // one-minute buckets, then one-hour buckets
    std::uint64_t retention_days = 365;        // events and one-hour buckets
    std::uint64_t max_size_mb = 1024;          // the oldest history goes first beyond this
    std::uint64_t maintenance_interval = 300;  // seconds between retention passes
};

// One receiver of notifications: an HTTP(S) URL that events are POSTed to.
// What the fields mean beyond their types (URL form, kind names, template
// placeholders) is checked when the notifier is built from them.
struct NotifyTargetConfig {
    std::string name;  // unique; in metrics, logs and /api/notify/test
    std::string url;   // http:// or https://
    // Event kinds wanted; absent: the power and reachability ones.
    std::optional<std::vector<std::string>> kinds;
    // Sources wanted (unit or virtual UPS names), and units with any of
    // these tags; both empty: every source.
    std::vector<std::string> units;
    std::vector<std::string> tags;
    std::optional<std::string> secret;  // signs each body (HMAC-SHA256)
    std::optional<std::string> body_template;
    std::string content_type = "application/json";
    std::uint64_t timeout_ms = 10000;    // one whole attempt
    std::optional<std::string> ca_file;  // HTTPS: PEM CAs; absent: the system's
};

inline constexpr std::uint64_t kNotifyQueueLimitMax = 1000000;

struct NotifyConfig {
    std::vector<NotifyTargetConfig> targets;
    // A unit back on line is reported once it stayed so this long; going on
    // battery again within it is folded into one notification (0: off).
    std::uint64_t debounce_s = 30;
    std::uint64_t retry_initial_ms = 1000;
    std::uint64_t retry_max_ms = 300000;
    std::uint64_t max_attempts = 12;   // then the delivery is marked failed
    std::uint64_t queue_limit = 1000;  // pending deliveries per target
};

struct Settings {
    ServerConfig server;
    HistoryConfig history;
    NotifyConfig notify;
    std::vector<NutServerSettings> nut_servers;
    std::optional<NutEmulatorConfig> emulator;
    std::optional<LoggingConfig> logging;
    // Values that reading moved into their accepted range (a poll interval
    // of 0, say), one sentence each, for start-up to log once logging is up.
    std::vector<std::string> notices;
    // When this configuration was read (wall clock), for /metrics.
    std::chrono::system_clock::time_point loaded_at{};
};

// Builds the Settings from the defaults, the configuration file(s), the VHN__
// environment source and the individual VHN_* variables. The error message
// is the human-readable description printed after "Config error: ".
Result<Settings> load_settings(const std::optional<std::string>& config_path);

}  // namespace vh
