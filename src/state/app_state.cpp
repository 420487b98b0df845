// Lock order. Every lock of the state is taken in this file and nowhere else:
// - listing_mutex_ (changes of a server's listing) is taken while holding a
//   session turn, and is held while the inventory and cache write locks are
//   taken, one after the other;
// - a task may take the cache write lock while it holds a server's session
//   turn (lookup and refresh store what they fetched before they let the
//   next request in), never the reverse: no task waits for a session while
//   it holds a map lock or listing_mutex_;
// - map locks are never held across upstream I/O, and a writer holds only
//   the one map it writes;
// - readers may hold the inventory read lock and then the cache read lock;
// - backoff_mutex_ is a plain mutex, never held across a suspension;
// - generation_ is raised after every write of a map, while its write lock
//   is still held: an answer rendered from reads made after loading
//   generation G holds nothing older than G's state, and any write that
//   completes later moves the generation past G.
#include "state/app_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/logging.hpp"
#include "upstream/session.hpp"

namespace vh {
namespace {

class StateCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "state"; }
    std::string message(int code) const override {
        switch (static_cast<StateErrc>(code)) {
            case StateErrc::unknown_device:
                return "unknown device";
            case StateErrc::no_session:
                return "no session for the server index";
        }
        return "unknown state error";
    }
};

// The names the server knows its units by.
std::vector<std::string> upstream_names(
    const std::vector<std::pair<std::string, std::string>>& units) {
    std::vector<std::string> names;
    names.reserve(units.size());
    for (const auto& unit : units) names.push_back(unit.first);
    return names;
}

std::atomic<std::uint64_t> next_instance{1};

// "12.000347s": seconds with the decimal fraction, trailing zeros dropped.
std::string format_age(Clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    std::string s = fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + "s";
}

}  // namespace

const std::error_category& state_category() {
    static const StateCategory category;
    return category;
}

bool is_unknown_device(const Error& e) {
    return e.code == StateErrc::unknown_device || e.code == StateErrc::no_session;
}

namespace {
upstream::ServerAddress server_address(const NutServerSettings& s) {
    upstream::ServerAddress a{s.host, s.port, s.username, s.password};
    a.starttls = s.starttls == "require" ? upstream::StartTls::required
                 : s.starttls == "try"   ? upstream::StartTls::opportunistic
                                         : upstream::StartTls::off;
    a.tls.ca_file = s.tls_ca_file.value_or("");
    a.tls.fingerprint = s.tls_fingerprint;
    return a;
}
}  // namespace

AppState::AppState(Executor ex, Settings cfg, std::string ver)
    : upstream_(ex),
      config_(std::move(cfg)),
      version_(std::move(ver)),
      start_time_(Clock::now()),
      instance_(next_instance.fetch_add(1)) {
    sessions_.reserve(config_.nut_servers.size());
    const upstream::Timeouts t{
        std::chrono::milliseconds(config_.server.upstream_connect_timeout_ms),
        std::chrono::milliseconds(config_.server.upstream_read_timeout_ms)};
    for (const auto& s : config_.nut_servers)
        sessions_.push_back(std::make_unique<upstream::Session>(ex, server_address(s), t));
    listings_.resize(config_.nut_servers.size());
    backoff_.resize(config_.nut_servers.size());
}

AppState::~AppState() = default;

upstream::Session* AppState::session(std::size_t index) const {
    return index < sessions_.size() ? sessions_[index].get() : nullptr;
}

namespace {
// co_spawn hands results back through a default-constructed value.
template <class T>
Task<std::optional<T>> as_optional(Task<T> task) {
    co_return co_await std::move(task);
}
}  // namespace

template <class T>
Task<T> AppState::on_upstream_loop(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        co_await asio::co_spawn(upstream_, std::move(task), asio::use_awaitable);
    } else {
        auto wrapped = as_optional(std::move(task));
        auto result = co_await asio::co_spawn(upstream_, std::move(wrapped), asio::use_awaitable);
        co_return std::move(*result);
    }
}

std::chrono::seconds AppState::cache_ttl() const {
    return std::chrono::seconds(config_.server.poll_interval + 2);
}

namespace {
constexpr Clock::duration kMaxBackoff = std::chrono::seconds(60);
}

bool AppState::listed(std::size_t index) {
    // Only a server never listed has an attempt step.
    std::lock_guard lk(backoff_mutex_);
    return backoff_.at(index).attempt_step == Clock::duration::zero();
}

bool AppState::attempt_due(std::size_t index) {
    std::lock_guard lk(backoff_mutex_);
    const Backoff& b = backoff_.at(index);
    return b.attempt_step == Clock::duration::zero() || now() >= b.next_attempt;
}

bool AppState::note_failure(std::size_t index, const std::string& reason) {
    const Clock::duration first = std::max<Clock::duration>(
        std::chrono::seconds(config_.server.poll_interval), std::chrono::seconds(1));
    const auto t = now();
    {
        std::lock_guard lk(backoff_mutex_);
        Backoff& b = backoff_.at(index);
        if (b.attempt_step != Clock::duration::zero())  // never listed: ask again later
            b.attempt_step = std::min(b.attempt_step * 2, kMaxBackoff);
        b.next_attempt = t + b.attempt_step;
        if (b.failing) {
            if (t < b.next_log) return false;
            b.log_step = std::min(b.log_step * 2, kMaxBackoff);
            b.next_log = t + b.log_step;
            return true;
        }
        b.failing = true;
        b.log_step = first;
        b.next_log = t + b.log_step;
    }
    if (observer_) observer_->server_reachability(index, false, reason);
    return true;
}

bool AppState::note_success(std::size_t index) {
    bool was_failing;
    {
        std::lock_guard lk(backoff_mutex_);
        Backoff& b = backoff_.at(index);
        was_failing = b.failing;
        b.failing = false;
    }
    if (was_failing && observer_) observer_->server_reachability(index, true, {});
    return was_failing;
}

Task<void> AppState::install_plan(InventoryPlan plan) {
    // Caller holds listing_mutex_.
    auto& log = log::state();
    for (const auto& clash : plan.clashes) {
        if (std::find(reported_clashes_.begin(), reported_clashes_.end(), clash) !=
            reported_clashes_.end())
            continue;
        reported_clashes_.push_back(clash);
        const auto& owner = config_.nut_servers[clash.owner];
        const auto& later = config_.nut_servers[clash.server];
        log.warn("UPS '{}' is offered by {}:{} and by {}:{}; the unit of {}:{} is named '{}'",
                 clash.unit, owner.host, owner.port, later.host, later.port, later.host, later.port,
                 clash.given);
    }
    const DeviceMap devices = plan.inventory.devices;
    unit_names_ = std::move(plan.units);
    std::optional<TagMap> tags;
    if (observer_) tags = plan.inventory.tags;
    {
        auto w = co_await inventory_.write();
        *w = std::move(plan.inventory);
        ++generation_;
    }
    {
        // Units that left take their cache entries with them.
        auto c = co_await cache_.write();
        std::erase_if(*c, [&](const auto& entry) { return !devices.contains(entry.first); });
        ++generation_;
    }
    if (observer_) {
        std::vector<std::optional<std::vector<std::string>>> units(listings_.size());
        for (std::size_t i = 0; i < listings_.size() && i < unit_names_.size(); ++i) {
            if (!listings_[i]) continue;
            units[i].emplace();
            for (const auto& unit : unit_names_[i]) units[i]->push_back(unit.second);
        }
        observer_->inventory_installed(units, *tags);
    }
}

Task<AppState::UnitNames> AppState::record_listing(std::size_t index,
                                                   std::vector<std::string> units) {
    auto guard = co_await listing_mutex_.lock();
    const bool first = !listings_[index].has_value();
    if (first || *listings_[index] != units) {
        listings_[index] = std::move(units);
        if (first) {
            std::lock_guard lk(backoff_mutex_);
            backoff_[index].attempt_step = Clock::duration::zero();
        }
        co_await install_plan(plan_inventory(config_.nut_servers, listings_));
    }
    co_return unit_names_.at(index);
}

Task<void> AppState::discover_devices() {
    auto& log = log::state();
    {
        // A server not listed here is asked again later, with its back-off.
        std::lock_guard lk(backoff_mutex_);
        for (auto& b : backoff_)
            b.attempt_step =
                std::max<Clock::duration>(std::chrono::seconds(config_.server.poll_interval),
                                          std::chrono::seconds(1)) /
                2;
    }
    std::vector<std::optional<std::vector<std::string>>> found(config_.nut_servers.size());
    for (std::size_t index = 0; index < config_.nut_servers.size(); ++index) {
        const auto& server = config_.nut_servers[index];
        log.debug("Discovering devices on {}:{}", server.host, server.port);
        upstream::Session* s = session(index);
        if (!s) continue;
        auto turn = co_await s->take_turn();
        if (!turn) {
            log.error("Discovery: Failed to connect to {}: {}", server.host, turn.error().message);
            note_failure(index, turn.error().message);
            continue;
        }
        if (auto r = co_await turn->ensure_connected(); !r) {
            log.error("Discovery: Failed to connect to {}: {}", server.host, r.error().message);
            note_failure(index, r.error().message);
            continue;
        }
        auto list = co_await turn->list_ups();
        if (!list) {
            log.error("Failed to LIST UPS on {}: {}", server.host, list.error().message);
            turn->disconnect();
            note_failure(index, list.error().message);
            continue;
        }
        for (const auto& name : *list) {
            log.debug("Found UPS '{}' on server {}", name, server.host);
            log.debug("Auto-tagged device '{}' as a tag", name);
        }
        found[index] = std::move(*list);
    }
    {
        auto guard = co_await listing_mutex_.lock();
        for (std::size_t i = 0; i < found.size(); ++i) {
            if (!found[i]) continue;
            listings_[i] = std::move(found[i]);
            std::lock_guard lk(backoff_mutex_);
            backoff_[i].attempt_step = Clock::duration::zero();
        }
        co_await install_plan(plan_inventory(config_.nut_servers, listings_));
    }
    std::size_t count;
    {
        auto inv = co_await inventory_.read();
        count = inv->devices.size();
    }
    log.info("Discovery complete. Found {} devices.", count);
}

Task<void> AppState::replace_inventory(DeviceMap devices, TagMap tags) {
    auto w = co_await inventory_.write();
    w->devices = std::move(devices);
    w->tags = std::move(tags);
    w->upstream_names.clear();
    ++generation_;
}

Task<void> AppState::store_reading(std::string name, UpsVariables variables,
                                   Clock::time_point fetched_at) {
    std::vector<std::pair<std::string, UpsVariables>> one;
    one.emplace_back(std::move(name), std::move(variables));
    co_await store_readings(std::move(one), fetched_at);
}

Task<void> AppState::store_readings(std::vector<std::pair<std::string, UpsVariables>> readings,
                                    Clock::time_point fetched_at) {
    if (readings.empty()) co_return;
    std::vector<std::pair<std::string, VariablesPtr>> stored;
    if (observer_) stored.reserve(readings.size());
    {
        auto w = co_await cache_.write();
        for (auto& [name, variables] : readings) {
            auto snapshot = std::make_shared<const UpsVariables>(std::move(variables));
            if (observer_) stored.emplace_back(name, snapshot);
            (*w)[std::move(name)] = CachedDevice{std::move(snapshot), fetched_at};
        }
        ++generation_;
    }
    if (observer_) observer_->readings_stored(stored);
}

Task<Result<UpsReading>> AppState::lookup_device(std::string name, Freshness freshness) {
    auto& log = log::state();
    if (freshness == Freshness::cached_ok) {
        auto c = co_await cache_.read();
        if (auto it = c->find(name); it != c->end()) {
            const auto age = now() - it->second.fetched_at;
            const auto ttl = cache_ttl();
            if (age < ttl) {
                log.debug("Returning cached data for {}", name);
                co_return UpsReading{std::nullopt, it->second.variables, true};
            }
            log.debug("Cache expired for {} (age: {} > ttl: {}s)", name, format_age(age),
                      ttl.count());
        }
    }
    // One statement per step: g++ 12 destroys temporaries that share a full
    // expression with co_await twice.
    auto live = fetch_live(std::move(name));
    auto hop = on_upstream_loop(std::move(live));
    co_return co_await std::move(hop);
}

namespace {
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace

// Every device of the device map with its cache entry, if any, as of one
// generation.
struct AppState::ReadView {
    std::uint64_t generation = 0;
    std::unordered_map<std::string, std::optional<CachedDevice>, NameHash, std::equal_to<>> devices;
};

std::shared_ptr<const AppState::ReadView> AppState::current_view() {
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

CachedNow AppState::cached_now(std::string_view name) {
    // This thread's view; replaced only when the state has been written.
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
    if (!entry || now() - entry->fetched_at >= cache_ttl()) return {};
    log::state().debug("Returning cached data for {}", name);
    static const UpsVariables none;
    return {CachedNow::Kind::current, entry->variables ? entry->variables.get() : &none};
}

Task<Result<UpsReading>> AppState::fetch_live(std::string name) {
    auto& log = log::state();

    std::size_t index;
    std::string upstream_name = name;  // a renamed unit is asked for by its own name
    {
        auto inv = co_await inventory_.read();
        auto it = inv->devices.find(name);
        if (it == inv->devices.end())
            co_return make_error(StateErrc::unknown_device, "UPS '" + name + "' not found");
        index = it->second;
        if (auto u = inv->upstream_names.find(name); u != inv->upstream_names.end())
            upstream_name = u->second;
    }
    upstream::Session* s = session(index);
    if (!s)
        co_return make_error(StateErrc::no_session,
                             "Client not found for server index " + std::to_string(index));

    auto turn = co_await s->take_turn();
    if (!turn) {
        // The server left a request ahead of this one unanswered past its
        // time limit; asking again would make every queued lookup wait out
        // the limit in turn.
        log.warn("Failed to fetch vars for {}: {} (while this lookup waited its turn)", name,
                 turn.error().message);
        co_return turn.take_error();
    }
    if (auto r = co_await turn->ensure_connected(); !r) co_return r.take_error();

    for (int attempt = 1;; ++attempt) {
        auto vars = co_await turn->list_vars(upstream_name);
        if (vars) {
            log.debug("Successfully fetched live data for {} on attempt {}", name, attempt);
            auto snapshot = std::make_shared<const UpsVariables>(std::move(*vars));
            {
                auto w = co_await cache_.write();
                (*w)[name] = CachedDevice{snapshot, now()};
                ++generation_;
            }
            co_return UpsReading{config_.nut_servers[index].host, std::move(snapshot), false};
        }
        Error e = vars.take_error();
        log.warn("Failed to fetch vars for {} on attempt {}: {}", name, attempt, e.message);
        // Retry only when the line sequence broke or the connection is gone:
        // a reply the server gave in words is final.
        if (attempt < 3 && upstream::worth_reconnecting(e.code)) {
            if (auto r = co_await turn->reconnect(); !r) {
                log.error("Failed to re-connect for retry for {}: {}", name, r.error().message);
                co_return r.take_error();
            }
            continue;
        }
        turn->disconnect();
        co_return e;
    }
}

Task<void> AppState::refresh_cache() {
    auto refresh = refresh_all();
    auto hop = on_upstream_loop(std::move(refresh));
    co_await std::move(hop);
}

Task<void> AppState::poll_cycle() {
    auto guard = co_await cycle_mutex_.lock();
    co_await refresh_cache();
    cycles_done_.fetch_add(1, std::memory_order_relaxed);
}

Task<void> AppState::fill_empty_cache() {
    const auto before = cycles_done_.load(std::memory_order_relaxed);
    auto guard = co_await cycle_mutex_.lock();
    // A cycle that ended while this reader waited has filled the cache as
    // far as the servers allow: another one now would only repeat it.
    if (cycles_done_.load(std::memory_order_relaxed) != before) co_return;
    co_await refresh_cache();
    cycles_done_.fetch_add(1, std::memory_order_relaxed);
}

Task<void> AppState::refresh_all() {
    auto& log = log::state();
    log.debug("Starting cache refresh cycle...");
    for (std::size_t index = 0; index < config_.nut_servers.size(); ++index) {
        // A server never listed is asked on its back-off, not every cycle.
        if (!attempt_due(index)) continue;
        co_await list_and_fetch(index);
    }
    log.debug("Cache refresh complete.");
}

Task<void> AppState::list_and_fetch(std::size_t index) {
    auto& log = log::state();
    const auto& server = config_.nut_servers[index];
    upstream::Session* s = session(index);
    if (!s) co_return;
    auto turn = co_await s->take_turn();
    if (!turn) {
        // As in the lookup: a server that left someone else unanswered
        // while this cycle waited for it is skipped this time.
        log.error("Refresh: Skipped {}: {} (while this cycle waited its turn)", server.host,
                  turn.error().message);
        co_return;
    }
    if (!turn->connected()) {
        if (auto r = co_await turn->ensure_connected(); !r) {
            // Logged when the server starts failing and then once per back-off step.
            if (note_failure(index, r.error().message))
                log.error("Refresh: Failed to connect to {}: {}", server.host, r.error().message);
            else
                log.debug("Refresh: Failed to connect to {}: {}", server.host, r.error().message);
            co_return;
        }
    }
    auto list = co_await turn->list_ups();
    if (list) {
        if (note_success(index)) log.info("Refresh: {}:{} answers again", server.host, server.port);
        const auto units = co_await record_listing(index, std::move(*list));
        auto all_vars = co_await turn->list_vars(upstream_names(units));
        // What arrived before a failure is stored, in one write.
        std::vector<std::pair<std::string, UpsVariables>> readings;
        readings.reserve(all_vars.size());
        for (std::size_t i = 0; i < all_vars.size(); ++i) {
            const std::string& name = units[i].second;
            if (!all_vars[i]) {
                log.warn("Failed to fetch vars for {} on {}: {}", name, server.host,
                         all_vars[i].error().message);
                if (observer_) observer_->reading_failed(name, all_vars[i].error().message);
                turn->disconnect();
                break;
            }
            readings.emplace_back(name, std::move(*all_vars[i]));
        }
        co_await store_readings(std::move(readings), now());
        co_return;
    }
    log.error("Refresh: LIST UPS failed on {}: {}. Reconnecting...", server.host,
              list.error().message);
    if (!co_await turn->reconnect()) co_return;
    auto again = co_await turn->list_ups();
    if (!again) co_return;
    if (note_success(index)) log.info("Refresh: {}:{} answers again", server.host, server.port);
    const auto units = co_await record_listing(index, std::move(*again));
    auto all_vars = co_await turn->list_vars(upstream_names(units));
    std::vector<std::pair<std::string, UpsVariables>> readings;
    for (std::size_t i = 0; i < all_vars.size(); ++i)
        if (all_vars[i]) readings.emplace_back(units[i].second, std::move(*all_vars[i]));
    co_await store_readings(std::move(readings), now());
}

Task<std::optional<Clock::duration>> AppState::retry_unlisted_servers() {
    std::optional<Clock::duration> next;
    for (std::size_t index = 0; index < config_.nut_servers.size(); ++index) {
        if (listed(index)) continue;
        if (attempt_due(index)) co_await list_and_fetch(index);
        if (listed(index)) continue;
        std::lock_guard lk(backoff_mutex_);
        const auto wait = std::max<Clock::duration>(backoff_[index].next_attempt - now(), {});
        next = next ? std::min(*next, wait) : wait;
    }
    co_return next;
}

Task<bool> AppState::has_alert() {
    // Only current values count: a unit that stopped answering must not keep
    // the poller at the alert pace.
    const auto t = now();
    const auto ttl = cache_ttl();
    auto c = co_await cache_.read();
    for (const auto& [name, entry] : *c) {
        if (t - entry.fetched_at >= ttl) continue;
        if (!entry.variables || entry.variables->empty()) continue;
        auto it = entry.variables->find("ups.status");
        if (it == entry.variables->end()) continue;
        if (it->second.find("OL") == std::string::npos) co_return true;
    }
    co_return false;
}

Task<Result<HealthReport>> AppState::check_health(std::vector<std::string> names,
                                                  Freshness freshness, Require require) {
    std::vector<VariablesPtr> readings;
    readings.reserve(names.size());
    bool any_cached = false;
    for (const auto& name : names) {
        auto r = co_await lookup_device(name, freshness);
        if (!r) co_return r.take_error();
        any_cached = any_cached || r->cached.value_or(false);
        readings.push_back(std::move(r->variables));
    }
    co_return evaluate_health(names, readings, any_cached, require == Require::all);
}

Task<std::vector<std::string>> AppState::device_names() {
    std::vector<std::string> names;
    auto inv = co_await inventory_.read();
    names.reserve(inv->devices.size());
    for (const auto& entry : inv->devices) names.push_back(entry.first);
    co_return names;
}

Task<bool> AppState::has_device(std::string_view name) {
    auto inv = co_await inventory_.read();
    co_return inv->devices.contains(std::string(name));
}

Task<std::optional<std::vector<std::string>>> AppState::tag_members(std::string_view tag) {
    auto inv = co_await inventory_.read();
    auto it = inv->tags.find(std::string(tag));
    if (it == inv->tags.end()) co_return std::nullopt;
    co_return it->second;
}

Task<std::vector<std::string>> AppState::tag_names() {
    std::vector<std::string> names;
    auto inv = co_await inventory_.read();
    names.reserve(inv->tags.size());
    for (const auto& entry : inv->tags) names.push_back(entry.first);
    co_return names;
}

Task<NameMatch> AppState::resolve_name(std::string_view name) {
    const std::string key(name);
    auto inv = co_await inventory_.read();
    if (inv->devices.contains(key)) co_return NameMatch{NameMatch::Kind::device, {key}};
    auto it = inv->tags.find(key);
    if (it == inv->tags.end()) co_return NameMatch{};
    co_return NameMatch{NameMatch::Kind::tag, it->second};
}

Task<std::vector<ServerStatus>> AppState::server_statuses() {
    std::vector<ServerStatus> rows;
    rows.reserve(config_.nut_servers.size());
    for (std::size_t i = 0; i < config_.nut_servers.size(); ++i)
        rows.push_back({config_.nut_servers[i].host, config_.nut_servers[i].port,
                        sessions_[i]->connected(), 0});
    auto inv = co_await inventory_.read();
    for (const auto& entry : inv->devices)
        if (entry.second < rows.size()) ++rows[entry.second].devices;
    co_return rows;
}

Task<std::vector<CachedUnit>> AppState::cached_units() {
    std::vector<CachedUnit> units;
    auto inv = co_await inventory_.read();
    auto c = co_await cache_.read();  // inventory, then cache
    units.reserve(c->size());
    for (const auto& [name, entry] : *c) {
        std::optional<std::size_t> server;
        if (auto it = inv->devices.find(name); it != inv->devices.end()) server = it->second;
        units.push_back({name, server, entry.variables, entry.fetched_at});
    }
    co_return units;
}

Task<std::vector<CachedUnit>> AppState::current_units() {
    auto units = co_await cached_units();
    const auto t = now();
    const auto ttl = cache_ttl();
    std::erase_if(units, [&](const CachedUnit& u) { return t - u.fetched_at >= ttl; });
    co_return units;
}

Task<Clock::time_point> AppState::next_expiry(Clock::time_point after) {
    const auto ttl = cache_ttl();
    auto earliest = Clock::time_point::max();
    auto c = co_await cache_.read();
    for (const auto& [name, entry] : *c) {
        const auto expiry = entry.fetched_at + ttl;
        if (expiry > after) earliest = std::min(earliest, expiry);
    }
    co_return earliest;
}

void AppState::log_cached_lookups(const std::vector<std::string>& names) const {
    auto& log = log::state();
    if (!log.should_log(spdlog::level::debug)) return;
    for (const auto& name : names) log.debug("Returning cached data for {}", name);
}

Task<Inventory> AppState::inventory() {
    auto inv = co_await inventory_.read();
    co_return *inv;
}

Task<bool> AppState::cache_empty() {
    auto c = co_await cache_.read();
    co_return c->empty();
}

Task<void> run_poller(std::shared_ptr<AppState> state, std::uint64_t normal_secs,
                      std::uint64_t alert_secs) {
    log::app().info("Active mode poller started (normal: {}s, alert: {}s)", normal_secs,
                    alert_secs);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        co_await state->poll_cycle();
        const bool alert = co_await state->has_alert();
        timer.expires_after(std::chrono::seconds(alert ? alert_secs : normal_secs));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace vh

namespace vh {

Task<void> run_discovery_retry(std::shared_ptr<AppState> state) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto wait = co_await state->retry_unlisted_servers();
        if (!wait) co_return;
        timer.expires_after(std::max<Clock::duration>(*wait, std::chrono::milliseconds(100)));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace vh
