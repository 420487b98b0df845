#pragma once
// The store: which units the gateway offers (device and tag maps), what was
// last fetched for each (the cache), and the generation that moves with
// every write. No I/O: the upstream sync writes it, the queries read it.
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
#include <utility>
#include <vector>

#include "model/ups.hpp"
#include "state/inventory.hpp"
#include "state/observer.hpp"
#include "util/async.hpp"
#include "util/async_lock.hpp"
#include "util/result.hpp"

namespace vh {

using DeviceCache = std::unordered_map<std::string, CachedDevice>;

// The state's own failures; upstream failures keep their upstream::Errc.
enum class StateErrc {
    /// The name is not in the device map ("UPS '<name>' not found").
    unknown_device = 1,
    /// The device map points at a server without a session.
    no_session,
    /// The unit's variables do not fit in its server's max_cache_bytes.
    over_cache_cap,
};
const std::error_category& state_category();
inline std::error_code make_error_code(StateErrc e) {
    return {static_cast<int>(e), state_category()};
}

// True for the failures that mean "no such device" (HTTP answers 404).
bool is_unknown_device(const Error& e);

// A cache lookup answered without waiting (see Store::cached_now).
struct CachedNow {
    enum class Kind {
        unknown_device,  // not in the device map
        current,         // `variables` is the current entry
        would_wait,      // the asynchronous lookup must answer: a writer holds a
                         // map, or the entry is missing or expired
        silent,          // the unit's server said it has no data (`silence`)
    } kind = Kind::would_wait;
    // Valid until the same thread calls cached_now again (silent: the last
    // seen, if any).
    const UpsVariables* variables = nullptr;
    Silence silence = Silence::none;
};

// A unit a write of readings left out: its variables do not fit in its
// server's max_cache_bytes beside the other units' entries.
struct RefusedReading {
    std::string name;
    std::size_t server = 0;
    std::uint64_t bytes = 0;
};

// Where a gateway name is fetched from: its server and its name there.
struct UnitSource {
    std::size_t server = 0;
    std::string upstream_name;
};

class Store {
  public:
    // `ttl`: how long an entry is current. `byte_caps`: per server
    // (configuration order), the bytes its units' entries may hold together
    // (cached_bytes); a server without one has no cap.
    explicit Store(Clock::duration ttl, std::vector<std::uint64_t> byte_caps = {});

    // The clock of cache ages (tests set their own).
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };
    Clock::time_point now() const { return clock(); }
    Clock::duration ttl() const { return ttl_; }

    // The one observer of readings, reachability and inventory changes. Set
    // at start-up, before the poller or any lookup runs; null: none.
    void set_observer(std::shared_ptr<StateObserver> observer) { observer_ = std::move(observer); }
    StateObserver* observer() const { return observer_.get(); }

    // Changes whenever the cache or the device and tag maps are written
    // (after the write): an answer rendered from the store stays right while
    // the generation is the same and none of the entries it read has expired.
    std::uint64_t generation() const { return generation_.load(); }
    // The earliest moment after `after` at which a cache entry expires (its
    // fetch time plus the time to live, or `max_age` when shorter);
    // time_point::max() when none will.
    Task<Clock::time_point> next_expiry(Clock::time_point after,
                                        Clock::duration max_age = Clock::duration::max());

    // Writes. Each is one write of one map and one step of the generation.

    // The one way a reading enters the cache, whoever fetched it (a poll, a
    // scrape, a live fetch for a client, a held login's status read): each
    // unit's entry is replaced if it fits in its server's byte cap beside
    // the other units' entries; one that does not is left out and its old
    // entry goes (it is returned). The observer hears of what was stored.
    Task<std::vector<RefusedReading>> store_readings(
        std::vector<std::pair<std::string, VariablesPtr>> readings, Clock::time_point fetched_at);
    // Installs the inventory whole, then drops the cache entries of units
    // that left it.
    Task<void> install(Inventory inventory);
    // Installs a device map and tag map whole (tests seed the store with it).
    Task<void> replace_maps(DeviceMap devices, TagMap tags);
    // The server said it has no current data for these units: each entry
    // reads as silent from `at` on, its variables kept as the last seen.
    Task<void> mark_silent(std::vector<std::pair<std::string, Silence>> units,
                           Clock::time_point at);
    // Drops the cache entries of `names` (units whose server lost them).
    Task<void> forget_readings(std::vector<std::string> names);
    // The bytes of entries dropped or replaced since the last call (the
    // caller may give the freed memory back to the system).
    std::uint64_t take_freed_bytes() { return freed_bytes_.exchange(0); }
    // The bytes server `index`'s units hold in the cache now.
    Task<std::uint64_t> cached_bytes_of(std::size_t index);

    // Reads; each copies its answer out.
    Task<std::optional<UnitSource>> source_of(std::string_view name);
    Task<std::optional<CachedDevice>> reading(std::string_view name);
    Task<Inventory> inventory();
    Task<std::vector<CachedUnit>> cached_units();  // cache order
    Task<bool> cache_empty();
    Task<std::size_t> device_count();
    // Whether a current entry shows a unit off line power.
    Task<bool> has_alert();

    // The entry of `name` when it can answer on the spot, without suspending
    // the caller. Each thread reads an immutable view of both maps, taken
    // again only after a write, so a request takes no lock and writes no
    // memory another core reads.
    // An entry counts only while younger than `max_age` (at most the TTL).
    CachedNow cached_now(std::string_view name) { return cached_now(name, ttl_); }
    CachedNow cached_now(std::string_view name, Clock::duration max_age);

    // The maps under their own locks, for the reads the queries combine.
    RwGuarded<Inventory>& inventory_map() { return inventory_; }

  private:
    struct ReadView;
    // The view of the maps as of the current generation, built by the first
    // reader after a write; null while a writer holds a map.
    std::shared_ptr<const ReadView> current_view();
    void drop_shared_view();

    // Under the cache's write lock: an entry's bytes leave its server's sum
    // (and count as freed when the entry goes for good).
    void uncount(const CachedDevice& entry, bool dropped);

    const Clock::duration ttl_;
    const std::vector<std::uint64_t> byte_caps_;
    RwGuarded<Inventory> inventory_;
    RwGuarded<DeviceCache> cache_;
    // Per server, the bytes its entries hold; read and written only under
    // the cache's write lock.
    std::vector<std::uint64_t> server_bytes_;
    std::atomic<std::uint64_t> freed_bytes_{0};
    std::atomic<std::uint64_t> generation_{1};
    // Tells this store's views from those of an earlier store at the same
    // address in a thread's own copy.
    const std::uint64_t instance_;
    std::mutex view_mutex_;  // never held across a suspension
    std::shared_ptr<const ReadView> view_;
    std::shared_ptr<StateObserver> observer_;
};

}  // namespace vh

template <>
struct std::is_error_code_enum<vh::StateErrc> : std::true_type {};
