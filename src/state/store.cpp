// Lock order. The store's locks are taken in this file and nowhere else:
// - a writer holds only the one map it writes, never across anything but
//   the write itself;
// - readers may hold the inventory read lock and then the cache read lock;
// - generation_ is raised after every write of a map, while its write lock
//   is still held: an answer rendered from reads made after loading
//   generation G holds nothing older than G's state, and any write that
//   completes later moves the generation past G.
#include "state/store.hpp"

#include <algorithm>
#include <unordered_set>

namespace vh {
namespace {

std::atomic<std::uint64_t> next_instance{1};

class StateCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "state"; }
    std::string message(int code) const override {
        switch (static_cast<StateErrc>(code)) {
            case StateErrc::unknown_device:
                return "unknown device";
            case StateErrc::no_session:
                return "no session for the server index";
            case StateErrc::over_cache_cap:
                return "over the server's cache cap";
        }
        return "unknown state error";
    }
};

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

const std::error_category& state_category() {
    static const StateCategory category;
    return category;
}

bool is_unknown_device(const Error& e) {
    return e.code == StateErrc::unknown_device || e.code == StateErrc::no_session;
}

// Every device of the device map with its cache entry, if any, as of one
// generation.
struct Store::ReadView {
    std::uint64_t generation = 0;
    std::unordered_map<std::string, std::optional<CachedDevice>, NameHash, std::equal_to<>> devices;
};

Store::Store(Clock::duration ttl, std::vector<std::uint64_t> byte_caps)
    : ttl_(ttl),
      byte_caps_(std::move(byte_caps)),
      server_bytes_(byte_caps_.size(), 0),
      instance_(next_instance.fetch_add(1)) {}

void Store::uncount(const CachedDevice& entry, bool dropped) {
    if (entry.server < server_bytes_.size()) server_bytes_[entry.server] -= entry.bytes;
    if (dropped) freed_bytes_.fetch_add(entry.bytes, std::memory_order_relaxed);
}

Task<std::uint64_t> Store::cached_bytes_of(std::size_t index) {
    // The sums are kept under the write lock.
    auto w = co_await cache_.write();
    co_return index < server_bytes_.size() ? server_bytes_[index] : 0;
}

Task<Clock::time_point> Store::next_expiry(Clock::time_point after, Clock::duration max_age) {
    auto earliest = Clock::time_point::max();
    const auto life = std::min(ttl_, max_age);
    auto c = co_await cache_.read();
    for (const auto& [name, entry] : *c) {
        const auto expiry = entry.fetched_at + life;
        if (expiry > after) earliest = std::min(earliest, expiry);
    }
    co_return earliest;
}

Task<std::vector<RefusedReading>> Store::store_readings(
    std::vector<std::pair<std::string, VariablesPtr>> readings, Clock::time_point fetched_at) {
    std::vector<RefusedReading> refused;
    if (readings.empty()) co_return refused;
    // Each unit's server, as the device map has it now; a unit not in it
    // (a test's seed) counts against no cap.
    std::vector<std::size_t> servers(readings.size(), CachedDevice{}.server);
    {
        auto inv = co_await inventory_.read();
        for (std::size_t i = 0; i < readings.size(); ++i)
            if (auto it = inv->devices.find(readings[i].first); it != inv->devices.end())
                servers[i] = it->second;
    }
    std::vector<std::pair<std::string, VariablesPtr>> stored;
    if (observer_) stored.reserve(readings.size());
    {
        auto w = co_await cache_.write();
        for (std::size_t i = 0; i < readings.size(); ++i) {
            auto& [name, variables] = readings[i];
            if (!variables) variables = std::make_shared<const UpsVariables>();
            CachedDevice entry{variables, fetched_at};
            entry.server = servers[i];
            entry.bytes = cached_bytes(*variables);
            auto old = w->find(name);
            if (old != w->end()) uncount(old->second, false);
            if (entry.server < byte_caps_.size()) {
                auto& sum = server_bytes_[entry.server];
                if (sum + entry.bytes > byte_caps_[entry.server]) {
                    refused.push_back({name, entry.server, entry.bytes});
                    if (old != w->end()) {
                        freed_bytes_.fetch_add(old->second.bytes, std::memory_order_relaxed);
                        w->erase(old);
                    }
                    continue;
                }
                sum += entry.bytes;
            }
            if (observer_) stored.emplace_back(name, variables);
            if (old != w->end())
                old->second = std::move(entry);
            else
                w->emplace(std::move(name), std::move(entry));
        }
        ++generation_;
    }
    if (!refused.empty()) drop_shared_view();
    if (observer_ && !stored.empty()) observer_->readings_stored(std::move(stored));
    co_return refused;
}

Task<void> Store::install(Inventory inventory) {
    std::unordered_set<std::string> names;
    names.reserve(inventory.devices.size());
    for (const auto& entry : inventory.devices) names.insert(entry.first);
    {
        auto w = co_await inventory_.write();
        *w = std::move(inventory);
        ++generation_;
    }
    // Units that left take their cache entries with them.
    auto c = co_await cache_.write();
    std::erase_if(*c, [&](const auto& entry) {
        if (names.contains(entry.first)) return false;
        uncount(entry.second, true);
        return true;
    });
    ++generation_;
    drop_shared_view();
}

void Store::drop_shared_view() {
    // The last view built holds every entry it saw until a reader asks for
    // the next one; entries dropped from the cache are let go now instead.
    std::shared_ptr<const ReadView> old;
    std::lock_guard lk(view_mutex_);
    old = std::move(view_);
}

Task<void> Store::replace_maps(DeviceMap devices, TagMap tags) {
    auto w = co_await inventory_.write();
    w->devices = std::move(devices);
    w->tags = std::move(tags);
    w->upstream_names.clear();
    ++generation_;
}

Task<void> Store::mark_silent(std::vector<std::pair<std::string, Silence>> units,
                              Clock::time_point at) {
    if (units.empty()) co_return;
    auto w = co_await cache_.write();
    // A unit never read has no entry to mark: its reads ask the server.
    for (auto& [name, silence] : units) {
        auto it = w->find(name);
        if (it == w->end()) continue;
        it->second.fetched_at = at;
        it->second.silence = silence;
    }
    ++generation_;
}

Task<void> Store::forget_readings(std::vector<std::string> names) {
    if (names.empty()) co_return;
    auto c = co_await cache_.write();
    for (const auto& name : names)
        if (auto it = c->find(name); it != c->end()) {
            uncount(it->second, true);
            c->erase(it);
        }
    ++generation_;
    drop_shared_view();
}

Task<std::optional<UnitSource>> Store::source_of(std::string_view name) {
    const std::string key(name);
    auto inv = co_await inventory_.read();
    auto it = inv->devices.find(key);
    if (it == inv->devices.end()) co_return std::nullopt;
    UnitSource source{it->second, key};  // a renamed unit is asked for by its own name
    if (auto u = inv->upstream_names.find(key); u != inv->upstream_names.end())
        source.upstream_name = u->second;
    co_return source;
}

Task<std::optional<CachedDevice>> Store::reading(std::string_view name) {
    auto c = co_await cache_.read();
    auto it = c->find(std::string(name));
    if (it == c->end()) co_return std::nullopt;
    co_return it->second;
}

Task<Inventory> Store::inventory() {
    auto inv = co_await inventory_.read();
    co_return *inv;
}

Task<std::vector<CachedUnit>> Store::cached_units() {
    std::vector<CachedUnit> units;
    auto inv = co_await inventory_.read();
    auto c = co_await cache_.read();  // inventory, then cache
    units.reserve(c->size());
    for (const auto& [name, entry] : *c) {
        std::optional<std::size_t> server;
        if (auto it = inv->devices.find(name); it != inv->devices.end()) server = it->second;
        units.push_back({name, server, entry.variables, entry.fetched_at, entry.silence});
    }
    co_return units;
}

Task<bool> Store::cache_empty() {
    auto c = co_await cache_.read();
    co_return c->empty();
}

Task<std::size_t> Store::device_count() {
    auto inv = co_await inventory_.read();
    co_return inv->devices.size();
}

Task<bool> Store::has_alert() {
    // Only current values count: a unit that stopped answering must not keep
    // the poller at the alert pace.
    const auto t = now();
    auto c = co_await cache_.read();
    for (const auto& [name, entry] : *c) {
        if (t - entry.fetched_at >= ttl_) continue;
        if (!entry.variables || entry.variables->empty()) continue;
        auto it = entry.variables->find("ups.status");
        if (it == entry.variables->end()) continue;
        if (it->second.find("OL") == std::string::npos) co_return true;
    }
    co_return false;
}

std::shared_ptr<const Store::ReadView> Store::current_view() {
    std::lock_guard lk(view_mutex_);
    if (view_ && view_->generation == generation_.load()) return view_;
    auto inv = inventory_.try_read();
    if (!inv) return nullptr;
    auto c = cache_.try_read();
    if (!c) return nullptr;
    auto view = std::make_shared<ReadView>();
    // No writer can move the generation while both read locks are held.
    view->generation = generation_.load();
    view->devices.reserve((*inv)->devices.size());
    for (const auto& [name, server] : (*inv)->devices) {
        auto it = (*c)->find(name);
        view->devices.emplace(
            name, it == (*c)->end() ? std::nullopt : std::optional<CachedDevice>(it->second));
    }
    view_ = std::move(view);
    return view_;
}

CachedNow Store::cached_now(std::string_view name, Clock::duration max_age) {
    // This thread's view; replaced only when the store has been written.
    struct ThreadView {
        std::uint64_t instance = 0;
        std::shared_ptr<const ReadView> view;
    };
    thread_local ThreadView mine;
    if (mine.instance != instance_ || mine.view->generation != generation_.load()) {
        auto view = current_view();
        if (!view) return {};
        mine = {instance_, std::move(view)};
    }
    auto it = mine.view->devices.find(name);
    if (it == mine.view->devices.end()) return {CachedNow::Kind::unknown_device, nullptr};
    const auto& entry = it->second;
    if (!entry || now() - entry->fetched_at >= std::min(max_age, ttl_)) return {};
    if (entry->silence != Silence::none)
        return {CachedNow::Kind::silent, entry->variables.get(), entry->silence};
    static const UpsVariables none;
    return {CachedNow::Kind::current, entry->variables ? entry->variables.get() : &none};
}

}  // namespace vh
