#pragma once
// The shared application state: configuration, upstream clients, the device
// map, the tag map and the device cache, with the operations on them.
//
// Lock order: a task may take the cache write lock while holding a client's
// mutex, never the reverse; map locks are never held across upstream I/O.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/settings.hpp"
#include "nut_client/nut_client.hpp"
#include "state/health.hpp"
#include "util/async.hpp"
#include "util/async_lock.hpp"
#include "util/result.hpp"

namespace vh {

using Clock = std::chrono::steady_clock;
using TagMap = std::unordered_map<std::string, std::vector<std::string>>;
using DeviceMap = std::unordered_map<std::string, std::size_t>;

// Cached variables are immutable snapshots shared by pointer, so reading a
// cache entry copies a pointer, not the map.
using VariablesPtr = std::shared_ptr<const UpsVariables>;

struct CachedDevice {
    VariablesPtr variables;
    Clock::time_point fetched_at;
};
using DeviceCache = std::unordered_map<std::string, CachedDevice>;

struct UpsReading {
    std::optional<std::string> source_server;  // "_source_server"
    VariablesPtr variables;
    std::optional<bool> cached;  // "_cached"
};

struct ClientSlot {
    AsyncMutex mutex;
    NutClient client;
    ClientSlot(Executor ex, std::string host, std::uint16_t port, NutClientTimeouts t)
        : client(std::move(ex), std::move(host), port, t) {}
};

class AppState {
public:
    AppState(Executor ex, Settings config, std::string version);

    const Settings config;
    RwGuarded<DeviceMap> devices;
    RwGuarded<TagMap> tags;
    RwGuarded<DeviceCache> cache;
    // Index = position in config.nut_servers; the vector never changes shape.
    std::vector<std::unique_ptr<ClientSlot>> clients;
    const std::string version;
    const Clock::time_point start_time;

    ClientSlot* client(std::size_t index) {
        return index < clients.size() ? clients[index].get() : nullptr;
    }

    // The caller holds the client's mutex.
    Task<Result<void>> ensure_connected(NutClient& client, std::size_t index);
    Task<void> discover_devices();
    Task<Result<UpsReading>> lookup_device(std::string name, bool refresh);
    Task<void> refresh_cache();
    Task<bool> has_alert();
    Task<Result<HealthReport>> check_health(std::vector<std::string> names, bool refresh,
                                            bool require_all);

    // Time to live of a cache entry: poll_interval + 2 seconds.
    std::chrono::seconds cache_ttl() const;

    // Test hook: the clock used for cache ages (defaults to steady_clock::now).
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// The active-mode poller: refresh, then sleep the alert or normal interval.
Task<void> run_poller(std::shared_ptr<AppState> state, std::uint64_t normal_secs,
                      std::uint64_t alert_secs);

}  // namespace vh
