#pragma once
// The questions the front ends ask about the units, answered from the store
// and, when the store cannot answer, by the upstream sync. The state is
// three parts: the store (state/store.hpp: maps, cache, generation; no I/O),
// the upstream sync (state/sync.hpp: sessions, discovery, polling, retry)
// and this façade, which the HTTP and emulator sides call; they never take
// a lock of their own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/settings.hpp"
#include "model/ups.hpp"
#include "state/forced_shutdown.hpp"
#include "state/health.hpp"
#include "state/inventory.hpp"
#include "state/store.hpp"
#include "util/async.hpp"
#include "util/async_lock.hpp"
#include "util/result.hpp"

namespace vh {

class UpstreamSync;
class HeldLogins;
namespace store {
class Database;
}

// Whether a lookup may answer from the cache.
enum class Freshness { cached_ok, live };
// How many devices of a set must be online for the set to be healthy.
enum class Require { any, all };

// What a name stands for: a device of that name, else a tag of that name.
struct NameMatch {
    enum class Kind { device, tag, none } kind = Kind::none;
    std::vector<std::string> devices;
};

// A unit as a NUT client may read it (see AppState::read_unit).
struct UnitRead {
    enum class Kind {
        unknown,  // not in the device map
        current,  // `variables` are current
        silent,   // the unit cannot be read: `variables` are the last seen, if any
    } kind = Kind::unknown;
    VariablesPtr variables;
    Silence silence = Silence::none;  // silent: the word the client reads
};

// A configured upstream server: where it is, whether the gateway holds a
// connection to it now, and how many units it offers.
struct ServerStatus {
    std::string host;
    std::uint16_t port = 0;
    bool connected = false;
    std::size_t devices = 0;
    // Answered its latest refresh, within the time it was given.
    bool up = false;
};

// The upstream sessions live on one loop, the one given at construction:
// every exchange with an upstream server runs there, whichever loop asked
// for it. Everything else may be called from any loop.
class AppState {
  public:
    // `db`: the state directory's database, where the names given to units
    // are kept across restarts (null: in memory only).
    AppState(Executor upstream, Settings config, std::string version,
             std::shared_ptr<store::Database> db = nullptr);
    ~AppState();

    const Settings& config() const { return config_; }
    const std::string& version() const { return version_; }
    Clock::time_point start_time() const { return start_time_; }
    // Time to live of a cache entry: poll_interval + 2 seconds.
    std::chrono::seconds cache_ttl() const;
    // The oldest reading a NUT client is served: the alert interval (at
    // least a second, at most the time to live), so that a status a client
    // such as upsmon acts on is as fresh as the gateway's alert pace.
    Clock::duration client_max_age() const;

    // The store under the façade, for what is kept above it (kept/).
    // The one observer of readings, reachability and inventory changes. Set
    // at start-up, before the poller or any lookup runs.
    void set_observer(std::shared_ptr<StateObserver> observer) {
        store_->set_observer(std::move(observer));
    }
    Store& store() { return *store_; }

    // Operations on the upstream servers. A lookup answered from the cache
    // stays on the caller's loop.
    Task<void> discover_devices();
    Task<Result<UpsReading>> lookup_device(std::string name, Freshness freshness);
    // One refresh of every server, all at once (passive mode: one per scrape).
    // Returns after `budget` at the latest: a server still busy then goes on
    // by itself, counts as down and is not asked again until it is done.
    Task<void> refresh_cache(Clock::duration budget = Clock::duration::max());
    // Active mode: a reader that finds the cache empty refreshes each server
    // unless a poll of that server ended while it waited for it: readers
    // share the poll in progress instead of starting one each.
    Task<void> fill_empty_cache();
    Task<bool> has_alert();
    Task<Result<HealthReport>> check_health(std::vector<std::string> names, Freshness freshness,
                                            Require require);
    // Passes a request for the unit `name` on to its server, on its session
    // and with its server's credentials: `request` makes the line from the
    // unit's upstream name. Returns the reply lines as the server sent them
    // (ERR included); an error when the unit is unknown or the server cannot
    // be reached.
    Task<Result<std::vector<std::string>>> pass_on_to_unit(
        std::string name, std::function<std::string(std::string_view upstream_name)> request);
    // Sends requests that must not run twice (instant commands, settings) to
    // the unit's server; see UpstreamSync::send_once.
    Task<Result<std::vector<std::vector<std::string>>>> send_once_to_unit(
        std::string name,
        std::function<std::vector<std::string>(std::string_view upstream_name)> requests);

    // `entry` (a unit or a virtual UPS) now has `logins` NUT clients logged
    // in to it here. While it has any, the gateway holds a LOGIN on each of
    // its units at their servers and reads their status every second (see
    // state/held_logins.hpp). Any thread.
    void note_logins(std::string_view entry, std::size_t logins);

    // The emulator's forced-shutdown latches: recorded here for the HTTP
    // side and told to the observer. Any thread.
    void note_fsd_set(FsdLatch latch);
    void note_fsd_released(std::string_view entry, const std::string& why);
    const ForcedShutdowns& forced_shutdowns() const { return forced_shutdowns_; }
    // The latch whose entry stands for exactly the units `names` (in any
    // order): a virtual UPS by its tag's members now, a unit by itself.
    Task<std::optional<FsdLatch>> fsd_latch_for(std::vector<std::string> names);

    // The unit as a NUT client reads it: its entry when younger than
    // `max_age`; else a live fetch, one per unit at a time, whose result
    // every reader that waited for it shares. When the unit cannot be read:
    // the server's DATA-STALE or DRIVER-NOT-CONNECTED at once; a server that
    // does not answer, the entry while it is younger than the time to live,
    // then DATA-STALE.
    Task<UnitRead> read_unit(std::string name, Clock::duration max_age);
    // The chassis of `names` as a NUT client reads it: each unit by
    // read_unit, the ones that cannot be read judged by upsmon's rule (see
    // evaluate_health).
    Task<HealthReport> read_chassis(std::vector<std::string> names, Require require,
                                    Clock::duration max_age);

    // lookup_device(name, cached_ok) when it can answer on the spot, without
    // suspending the caller: the same answer and log line. The hot path of
    // the emulator's requests (see Store::cached_now).
    CachedNow cached_now(std::string_view name);
    CachedNow cached_now(std::string_view name, Clock::duration max_age);

    // Questions the HTTP and emulator sides ask. Each copies its answer out.
    Task<std::vector<std::string>> device_names();  // device map order
    Task<bool> has_device(std::string_view name);
    Task<std::optional<std::vector<std::string>>> tag_members(std::string_view tag);
    Task<std::vector<std::string>> tag_names();  // tag map order
    Task<NameMatch> resolve_name(std::string_view name);
    Task<std::vector<ServerStatus>> server_statuses();
    Task<std::vector<CachedUnit>> cached_units();  // cache order
    // The cache entries younger than the time to live: what is current.
    Task<std::vector<CachedUnit>> current_units();
    Task<bool> cache_empty();
    Task<Inventory> inventory();  // a copy of both maps

    // Installs a device map and tag map whole (tests seed the state with it).
    Task<void> replace_inventory(DeviceMap devices, TagMap tags);
    // Stores variables in the cache as if fetched at `fetched_at`.
    Task<void> store_reading(std::string name, UpsVariables variables,
                             Clock::time_point fetched_at);

    // Active mode: one poll loop per server (see UpstreamSync::poll_forever).
    Task<void> run_poller(std::uint64_t normal_secs, std::uint64_t alert_secs);
    // Passive mode has no poller: this asks servers that were down at
    // start-up again, each on its own back-off, until every one is listed.
    Task<void> run_discovery_retry();

  private:
    const std::shared_ptr<Store> store_;

  public:
    // Test hook: the clock used for cache ages (defaults to steady_clock::now);
    // the store's own, so that tasks that outlive the façade keep it.
    std::function<Clock::time_point()>& now = store_->clock;

  private:
    // Runs `task` on the upstream loop and resumes the caller on its own.
    template <class T>
    Task<T> on_upstream_loop(Task<T> task);

    const Executor upstream_;
    const Settings config_;
    const std::string version_;
    const Clock::time_point start_time_;
    const std::shared_ptr<UpstreamSync> sync_;
    const std::shared_ptr<HeldLogins> held_logins_;
    // One live fetch per unit at a time for read_unit; a gate per device
    // name, made on first use.
    std::shared_ptr<AsyncMutex> fetch_gate(const std::string& name);
    std::mutex gates_mutex_;  // never held across a suspension
    std::unordered_map<std::string, std::shared_ptr<AsyncMutex>> gates_;
    ForcedShutdowns forced_shutdowns_;
};

// Spawnable forms of AppState::run_poller and run_discovery_retry that keep
// the state alive while they run.
Task<void> run_poller(std::shared_ptr<AppState> state, std::uint64_t normal_secs,
                      std::uint64_t alert_secs);
Task<void> run_discovery_retry(std::shared_ptr<AppState> state);

}  // namespace vh
