#pragma once
// The shared application state: configuration, one upstream session per
// configured server, the device map, the tag map and the device cache. The
// maps are private; other subsystems ask intent-level questions below and
// never take a lock of their own (the lock order lives in app_state.cpp).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "config/settings.hpp"
#include "model/ups.hpp"
#include "state/health.hpp"
#include "state/inventory.hpp"
#include "state/observer.hpp"
#include "util/async.hpp"
#include "util/async_lock.hpp"
#include "util/result.hpp"

namespace vh {

namespace upstream {
class Session;
}

using DeviceCache = std::unordered_map<std::string, CachedDevice>;

// The state's own failures; upstream failures keep their upstream::Errc.
enum class StateErrc {
    /// The name is not in the device map ("UPS '<name>' not found").
    unknown_device = 1,
    /// The device map points at a server without a session.
    no_session,
};
const std::error_category& state_category();
inline std::error_code make_error_code(StateErrc e) {
    return {static_cast<int>(e), state_category()};
}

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

// A cache lookup answered without waiting (see AppState::cached_now).
struct CachedNow {
    enum class Kind {
        unknown_device,  // not in the device map
        current,         // `variables` is the current entry
        would_wait,      // the asynchronous lookup must answer: a writer holds a
                         // map, or the entry is missing or expired
    } kind = Kind::would_wait;
    // Valid until the same thread calls cached_now again.
    const UpsVariables* variables = nullptr;
};

// One row of the status page's server table.
struct ServerStatus {
    std::string host;
    std::uint16_t port = 0;
    bool connected = false;
    std::size_t devices = 0;
};

// The upstream sessions live on one loop, the one given at construction:
// every exchange with an upstream server runs there, whichever loop asked
// for it. Everything else may be called from any loop.
class AppState {
  public:
    AppState(Executor upstream, Settings config, std::string version);
    ~AppState();

    const Settings& config() const { return config_; }
    const std::string& version() const { return version_; }
    Clock::time_point start_time() const { return start_time_; }
    // Time to live of a cache entry: poll_interval + 2 seconds.
    std::chrono::seconds cache_ttl() const;

    // Operations on the upstream servers. A lookup answered from the cache
    // stays on the caller's loop.
    Task<void> discover_devices();
    Task<Result<UpsReading>> lookup_device(std::string name, Freshness freshness);
    // One refresh cycle over every server (passive mode: one per scrape).
    Task<void> refresh_cache();
    // Active mode: the poller's cycle, and the one a reader runs when it
    // finds the cache empty. Readers that find it empty while a cycle runs
    // wait for that cycle and share it instead of starting one each.
    Task<void> poll_cycle();
    Task<void> fill_empty_cache();
    Task<bool> has_alert();
    Task<Result<HealthReport>> check_health(std::vector<std::string> names, Freshness freshness,
                                            Require require);

    // lookup_device(name, cached_ok) when it can answer on the spot, without
    // suspending the caller: the same answer and log line. The hot path of
    // the emulator's requests: each thread reads an immutable view of both
    // maps, taken again only after a write, so a request takes no lock and
    // writes no memory another core reads.
    CachedNow cached_now(std::string_view name);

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

    // Asks the servers that have never answered LIST UPS again, those whose
    // back-off has run out; returns the time until the next one is due, or
    // nothing once every server has been listed.
    Task<std::optional<Clock::duration>> retry_unlisted_servers();
    // Stores variables in the cache as if fetched at `fetched_at`.
    Task<void> store_reading(std::string name, UpsVariables variables,
                             Clock::time_point fetched_at);
    // Stores several at once: one write, one step of the generation.
    Task<void> store_readings(std::vector<std::pair<std::string, UpsVariables>> readings,
                              Clock::time_point fetched_at);

    // Changes whenever the cache or the device and tag maps are written
    // (after the write): an answer rendered from the state stays right while
    // the generation is the same and none of the entries it read has expired.
    std::uint64_t generation() const { return generation_.load(); }
    // The earliest moment after `after` at which a cache entry expires (its
    // fetch time plus the time to live); time_point::max() when none will.
    Task<Clock::time_point> next_expiry(Clock::time_point after);
    // Logs what the cached lookups of `names` log, for an answer served from
    // a rendering of those lookups instead of making them again.
    void log_cached_lookups(const std::vector<std::string>& names) const;

    // The one observer of readings, reachability and inventory changes. Set
    // at start-up, before the poller or any lookup runs.
    void set_observer(std::shared_ptr<StateObserver> observer) { observer_ = std::move(observer); }

    // Test hook: the clock used for cache ages (defaults to steady_clock::now).
    std::function<Clock::time_point()> now = [] { return Clock::now(); };

  private:
    // When a failing server is next asked (servers never listed only) and
    // next logged about; both steps double from poll_interval up to a minute.
    struct Backoff {
        bool failing = false;
        Clock::duration attempt_step{};
        Clock::time_point next_attempt{};
        Clock::duration log_step{};
        Clock::time_point next_log{};
    };
    using UnitNames = std::vector<std::pair<std::string, std::string>>;  // (upstream, gateway)

    struct ReadView;
    // The view of the maps as of the current generation, built by the first
    // reader after a write; null while a writer holds a map.
    std::shared_ptr<const ReadView> current_view();

    upstream::Session* session(std::size_t index) const;
    // Runs `task` on the upstream loop and resumes the caller on its own.
    template <class T>
    Task<T> on_upstream_loop(Task<T> task);
    Task<Result<UpsReading>> fetch_live(std::string name);
    Task<void> refresh_all();
    // Makes `units` the truth for server `index`: units join or leave the
    // inventory (and the cache). Returns the server's units with their names.
    Task<UnitNames> record_listing(std::size_t index, std::vector<std::string> units);
    Task<void> install_plan(InventoryPlan plan);
    bool attempt_due(std::size_t index);
    bool listed(std::size_t index);
    // Returns whether this failure is worth a log line.
    bool note_failure(std::size_t index, const std::string& reason);
    // Returns whether the server had been failing.
    bool note_success(std::size_t index);
    Task<void> list_and_fetch(std::size_t index);

    const Executor upstream_;
    const Settings config_;
    const std::string version_;
    const Clock::time_point start_time_;
    RwGuarded<Inventory> inventory_;
    RwGuarded<DeviceCache> cache_;
    // Each server's latest LIST UPS (nullopt: never listed) and the clashes
    // already reported; changed only under listing_mutex_.
    AsyncMutex listing_mutex_;
    std::vector<std::optional<std::vector<std::string>>> listings_;
    std::vector<NameClash> reported_clashes_;
    std::vector<UnitNames> unit_names_;  // per server, from the installed plan
    std::mutex backoff_mutex_;           // never held across a suspension
    std::vector<Backoff> backoff_;
    // Index = position in config_.nut_servers; the vector never changes shape.
    std::vector<std::unique_ptr<upstream::Session>> sessions_;
    std::atomic<std::uint64_t> generation_{1};
    // Held by poll_cycle and fill_empty_cache for their cycle; counts them.
    AsyncMutex cycle_mutex_;
    std::atomic<std::uint64_t> cycles_done_{0};
    // Tells this state's views from those of an earlier state at the same
    // address in a thread's own copy.
    const std::uint64_t instance_;
    std::mutex view_mutex_;  // never held across a suspension
    std::shared_ptr<const ReadView> view_;
    std::shared_ptr<StateObserver> observer_;
};

// The active-mode poller: refresh, then sleep the alert or normal interval.
Task<void> run_poller(std::shared_ptr<AppState> state, std::uint64_t normal_secs,
                      std::uint64_t alert_secs);

// Passive mode has no poller: this asks servers that were down at start-up
// again, with their back-off, until every server has been listed.
Task<void> run_discovery_retry(std::shared_ptr<AppState> state);

}  // namespace vh

template <>
struct std::is_error_code_enum<vh::StateErrc> : std::true_type {};
