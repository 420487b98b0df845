#pragma once
// The shared application state: configuration, one upstream session per
// configured server, the device map, the tag map and the device cache. The
// maps are private; other subsystems ask intent-level questions below and
// never take a lock of their own (the lock order lives in app_state.cpp).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "config/settings.hpp"
#include "model/ups.hpp"
#include "state/health.hpp"
#include "util/async.hpp"
#include "util/async_lock.hpp"
#include "util/result.hpp"

namespace vh {

namespace upstream {
class Session;
}

using TagMap = std::unordered_map<std::string, std::vector<std::string>>;
using DeviceMap = std::unordered_map<std::string, std::size_t>;
using DeviceCache = std::unordered_map<std::string, CachedDevice>;

// Which server each device belongs to, and which devices answer to a tag.
struct Inventory {
    DeviceMap devices;
    TagMap tags;
};

// The state's own failures; upstream failures keep their upstream::Errc.
enum class StateErrc {
    /// The name is not in the device map ("UPS '<name>' not found").
    unknown_device = 1,
    /// The device map points at a server without a session.
    no_session,
};
const std::error_category& state_category();
inline std::error_code make_error_code(StateErrc e) { return {static_cast<int>(e), state_category()}; }

// True for the failures that mean "no such device" (HTTP answers 404).
bool is_unknown_device(const Error& e);

// Whether a lookup may answer from the cache.
enum class Freshness { cached_ok, live };
// How many devices of a set must be online for the set to be healthy.
enum class Require { any, all };

// What a name stands for: a device of that name, else a tag of that name.
struct NameMatch {
    enum class Kind { device, tag, none } kind = Kind::none;
    std::vector<std::string> devices;
};

// One row of the status page's server table.
struct ServerStatus {
    std::string host;
    std::uint16_t port = 0;
    bool connected = false;
    std::size_t devices = 0;
};

class AppState {
public:
    AppState(Executor ex, Settings config, std::string version);
    ~AppState();

    const Settings& config() const { return config_; }
    const std::string& version() const { return version_; }
    Clock::time_point start_time() const { return start_time_; }
    // Time to live of a cache entry: poll_interval + 2 seconds.
    std::chrono::seconds cache_ttl() const;

    // Operations on the upstream servers.
    Task<void> discover_devices();
    Task<Result<UpsReading>> lookup_device(std::string name, Freshness freshness);
    Task<void> refresh_cache();
    Task<bool> has_alert();
    Task<Result<HealthReport>> check_health(std::vector<std::string> names, Freshness freshness,
                                            Require require);

    // Questions the HTTP and emulator sides ask. Each copies its answer out.
    Task<std::vector<std::string>> device_names();  // device map order
    Task<bool> has_device(std::string_view name);
    Task<std::optional<std::vector<std::string>>> tag_members(std::string_view tag);
    Task<std::vector<std::string>> tag_names();  // tag map order
    Task<NameMatch> resolve_name(std::string_view name);
    Task<std::vector<ServerStatus>> server_statuses();
    Task<std::vector<CachedUnit>> cached_units();  // cache order
    Task<bool> cache_empty();
    Task<Inventory> inventory();  // a copy of both maps

    // Installs a device map and tag map whole (discovery does; tests seed).
    Task<void> replace_inventory(DeviceMap devices, TagMap tags);
    // Stores variables in the cache as if fetched at `fetched_at`.
    Task<void> store_reading(std::string name, UpsVariables variables, Clock::time_point fetched_at);

    // Test hook: the clock used for cache ages (defaults to steady_clock::now).
    std::function<Clock::time_point()> now = [] { return Clock::now(); };

private:
    upstream::Session* session(std::size_t index) const;

    const Settings config_;
    const std::string version_;
    const Clock::time_point start_time_;
    RwGuarded<DeviceMap> devices_;
    RwGuarded<TagMap> tags_;
    RwGuarded<DeviceCache> cache_;
    // Index = position in config_.nut_servers; the vector never changes shape.
    std::vector<std::unique_ptr<upstream::Session>> sessions_;
};

// The active-mode poller: refresh, then sleep the alert or normal interval.
Task<void> run_poller(std::shared_ptr<AppState> state, std::uint64_t normal_secs,
                      std::uint64_t alert_secs);

}  // namespace vh

template <>
struct std::is_error_code_enum<vh::StateErrc> : std::true_type {};
