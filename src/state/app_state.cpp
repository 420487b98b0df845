// The queries. Locks belong to the store (state/store.cpp) and the sync
// (state/sync.cpp); this file takes none of its own.
#include "state/app_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/logging.hpp"
#include "state/held_logins.hpp"
#include "state/sync.hpp"
#include "upstream/error.hpp"

namespace vh {
namespace {

// "12.000347s": seconds with the decimal fraction, trailing zeros dropped.
std::string format_age(Clock::duration d) {
    // Both halves come from the same nanosecond count, so they cannot disagree: 12000347000 ns
    // gives 12 and 347000, the latter padded to nine digits as "000347000" before trimming.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    std::string s = fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000);
    while (s.back() == '0') s.pop_back();
    // The trimming loop stops at the dot at the latest, so zeros of the whole seconds survive: 10
    // s goes from "10.000000000" to "10." and then to "10s".
    if (s.back() == '.') s.pop_back();
    return s + "s";
}

// co_spawn hands results back through a default-constructed value.
template <class T>
Task<std::optional<T>> as_optional(Task<T> task) {
    // The awaited value converts into the optional on return, so T itself needs no default
    // constructor.
    co_return co_await std::move(task);
}

// One cap per configured server, in configuration order, so a position here is the same server
// index that the device map and server_statuses use.
std::vector<std::uint64_t> byte_caps(const Settings& config) {
    std::vector<std::uint64_t> caps;
    for (const auto& server : config.nut_servers) caps.push_back(server.max_cache_bytes);
    return caps;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here. store_
// must come first: it reads cfg before config_ moves it away, and the public `now` reference binds
// to its clock. sync_ and held_logins_ are given config_ and store_, so they have to stay declared
// after both.
AppState::AppState(Executor ex, Settings cfg, std::string ver, std::shared_ptr<store::Database> db)
    : store_(std::make_shared<Store>(std::chrono::seconds(cfg.server.poll_interval + 2),
                                     byte_caps(cfg))),
      upstream_(ex),
      config_(std::move(cfg)),
      version_(std::move(ver)),
      start_time_(Clock::now()),
      sync_(std::make_shared<UpstreamSync>(ex, config_, store_, std::move(db))),
      held_logins_(std::make_shared<HeldLogins>(ex, config_, store_)) {}

AppState::~AppState() = default;

// co_spawn starts the task on the upstream executor, and use_awaitable suspends the caller until
// it completes. An exception thrown inside the task is rethrown at the co_await, in the caller.
template <class T>
Task<T> AppState::on_upstream_loop(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        co_await asio::co_spawn(upstream_, std::move(task), asio::use_awaitable);
    } else {
        auto wrapped = as_optional(std::move(task));
        auto result = co_await asio::co_spawn(upstream_, std::move(wrapped), asio::use_awaitable);
        // The optional holds a value here without a check: the task either returned one or threw,
        // and a throw has already left through the co_await above.
        co_return std::move(*result);
    }
}

void AppState::note_logins(std::string_view entry, std::size_t logins) {
    held_logins_->note_logins(entry, logins);
}

// With a poll interval of 5 an entry lives 7 s, so a poll that lands up to two seconds late leaves
// no gap without current data. The constructor gives the store the same sum; the two have to be
// changed together.
std::chrono::seconds AppState::cache_ttl() const {
    return std::chrono::seconds(config_.server.poll_interval + 2);
}

// An alert interval of 0 counts as 1 s. With a poll interval of 5, an alert interval of 2 gives 2
// s, while one of 30 is cut to the 7 s time to live.
Clock::duration AppState::client_max_age() const {
    const auto alert =
        std::chrono::seconds(std::max<std::uint64_t>(config_.server.poll_interval_alert, 1));
    return std::min<Clock::duration>(alert, cache_ttl());
}

std::shared_ptr<AsyncMutex> AppState::fetch_gate(const std::string& name) {
    std::lock_guard lk(gates_mutex_);
    // The first request for a name inserts a null pointer, filled under the same lock, so two
    // loops asking at once get the same mutex. The caller waits on its shared copy after
    // gates_mutex_ has been released.
    auto& gate = gates_[name];
    if (!gate) gate = std::make_shared<AsyncMutex>();
    return gate;
}

namespace {

// Silence is tested first, because an entry can still carry variables after its server declared it
// silent. A silent result may have null variables; a current one never does, as an empty set
// stands in for a missing one.
UnitRead read_of(const CachedDevice& entry) {
    if (entry.silence != Silence::none)
        return {UnitRead::Kind::silent, entry.variables, entry.silence};
    return {UnitRead::Kind::current,
            entry.variables ? entry.variables : std::make_shared<const UpsVariables>(),
            Silence::none};
}

}  // namespace

// Tried in order: an entry young enough, the shortcut for a stalled server, the entry again once
// the gate is held, and last a live fetch. Each later step runs only when the ones before it gave
// no answer.
Task<UnitRead> AppState::read_unit(std::string name, Clock::duration max_age) {
    const auto ttl = Clock::duration(cache_ttl());
    // A caller asking for more than the time to live still gets nothing older than that.
    max_age = std::min(max_age, ttl);
    // The limit is exclusive and a missing entry is never young. The clock is read on each call,
    // so time spent waiting counts towards the age.
    auto young = [&](const std::optional<CachedDevice>& e, Clock::duration limit) {
        return e && now() - e->fetched_at < limit;
    };
    // A fresh entry is answered without touching the gate, so such readers do not queue behind a
    // running fetch.
    if (auto entry = co_await store_->reading(name); young(entry, max_age))
        co_return read_of(*entry);
    auto gate = fetch_gate(name);
    // A server that already failed to answer in time is not waited for
    // again: what was read serves out its time to live, then the unit is
    // stale at once. A fetch nobody waits for finds when it answers (the
    // poller does too, where it runs); at most one per poll interval, since
    // whoever asks the server next queues behind it and, should it go
    // unanswered, fails with it.
    if (auto source = co_await store_->source_of(name); source && sync_->stalled(source->server)) {
        const auto quiet = std::chrono::seconds(config_.server.poll_interval);
        // try_lock does not wait: when the gate is taken, a fetch for this unit is already under
        // way and no second one is started.
        auto probe = sync_->stalled_for(source->server, quiet) ? gate->try_lock() : std::nullopt;
        // The lambda captures nothing and takes its state as parameters, because the closure is
        // gone after this statement while the coroutine runs on. Its frame owns the sync, the name
        // and the gate, so it depends neither on this reader nor on the façade.
        if (probe)
            asio::co_spawn(
                upstream_,
                [](std::shared_ptr<UpstreamSync> sync, std::string unit,
                   AsyncMutex::Guard held) -> Task<void> {
                    // The gate stays held until the fetch has ended.
                    (void)co_await sync->fetch_live(std::move(unit));
                    held.unlock();
                }(sync_, name, std::move(*probe)),
                asio::detached);
        auto entry = co_await store_->reading(name);
        // The limit is now the full time to live, not max_age: with a time to live of 7 s and a
        // max_age of 2 s, a reading 4 s old was refused above but is served here.
        if (young(entry, ttl)) co_return read_of(*entry);
        co_return UnitRead{UnitRead::Kind::silent, entry ? entry->variables : nullptr,
                           Silence::data_stale};
    }
    // Readers that waited for the gate find what the fetch ahead of them stored.
    auto turn = co_await gate->lock();
    // The entry has to be read again, since the wait for the gate may have been long. `turn` is
    // held until this coroutine returns, so the next reader gets in only after the fetch below has
    // ended.
    auto entry = co_await store_->reading(name);
    if (young(entry, max_age)) co_return read_of(*entry);
    // Kept as separate statements for the compiler reason given in lookup_device.
    auto live = sync_->fetch_live(name);
    auto hop = on_upstream_loop(std::move(live));
    auto fetched = co_await std::move(hop);
    if (fetched)
        co_return UnitRead{UnitRead::Kind::current, std::move(fetched->variables), Silence::none};
    // The default UnitRead has kind unknown and no variables, even when an older entry for the
    // name was found.
    if (is_unknown_device(fetched.error())) co_return UnitRead{};
    VariablesPtr last_seen = entry ? entry->variables : nullptr;
    // The server's own word passes at once.
    if (auto s = upstream::silence_of(fetched.error()); s != Silence::none)
        co_return UnitRead{UnitRead::Kind::silent, std::move(last_seen), s};
    // No answer: what was read serves out its time to live, then it is stale.
    if (young(entry, ttl)) co_return read_of(*entry);
    co_return UnitRead{UnitRead::Kind::silent, std::move(last_seen), Silence::data_stale};
}

// The units are read one after another, and names, readings and unreadable stay aligned by index.
// Unlike check_health, a unit that cannot be read does not end the loop: it is flagged, its
// reading may be null, and evaluate_health decides what it means.
Task<HealthReport> AppState::read_chassis(std::vector<std::string> names, Require require,
                                          Clock::duration max_age) {
    std::vector<VariablesPtr> readings;
    std::vector<bool> unreadable;
    readings.reserve(names.size());
    unreadable.reserve(names.size());
    for (const auto& name : names) {
        auto read = co_await read_unit(name, max_age);
        unreadable.push_back(read.kind != UnitRead::Kind::current);
        readings.push_back(std::move(read.variables));
    }
    co_return evaluate_health(names, readings, false, require == Require::all, unreadable);
}

Task<void> AppState::discover_devices() {
    auto hop = on_upstream_loop(sync_->discover());
    co_await std::move(hop);
}

// Three cases lead to the live fetch: freshness is live, there is no entry, or the entry has
// expired. No gate from fetch_gate is taken here, so calls for the same unit do not wait for each
// other at this level.
Task<Result<UpsReading>> AppState::lookup_device(std::string name, Freshness freshness) {
    auto& log = log::state();
    if (freshness == Freshness::cached_ok) {
        if (auto entry = co_await store_->reading(name)) {
            const auto age = now() - entry->fetched_at;
            const auto ttl = cache_ttl();
            // An entry exactly as old as the time to live is already expired, the same boundary as
            // in read_unit and current_units.
            if (age < ttl) {
                // The server said it has no data: its words, not the cache.
                if (entry->silence != Silence::none)
                    co_return make_error(
                        upstream::Errc::server_error,
                        "NUT Error: ERR " + std::string(silence_word(entry->silence)));
                log.debug("Returning cached data for {}", name);
                co_return UpsReading{std::nullopt, entry->variables, true};
            }
            log.debug("Cache expired for {} (age: {} > ttl: {}s)", name, format_age(age),
                      ttl.count());
        }
    }
    // One statement per step: g++ 12 destroys temporaries that share a full
    // expression with co_await twice.
    auto live = sync_->fetch_live(std::move(name));
    auto hop = on_upstream_loop(std::move(live));
    co_return co_await std::move(hop);
}

CachedNow AppState::cached_now(std::string_view name) {
    return cached_now(name, cache_ttl());
}

CachedNow AppState::cached_now(std::string_view name, Clock::duration max_age) {
    CachedNow answer = store_->cached_now(name, max_age);
    // Only a current answer is logged; for the other kinds the caller decides what follows.
    if (answer.kind == CachedNow::Kind::current)
        log::state().debug("Returning cached data for {}", name);
    return answer;
}

Task<Result<std::vector<std::string>>> AppState::pass_on_to_unit(
    std::string name, std::function<std::string(std::string_view)> request) {
    auto hop = on_upstream_loop(sync_->pass_on(std::move(name), std::move(request)));
    co_return co_await std::move(hop);
}

Task<Result<std::vector<std::vector<std::string>>>> AppState::send_once_to_unit(
    std::string name, std::function<std::vector<std::string>(std::string_view)> requests) {
    auto hop = on_upstream_loop(sync_->send_once(std::move(name), std::move(requests)));
    co_return co_await std::move(hop);
}

Task<void> AppState::refresh_cache(Clock::duration budget) {
    const auto t = Clock::now();
    // Comparing with the room left before the largest time point avoids adding first, which would
    // overflow for the default budget of Duration::max(). The real clock is used rather than the
    // `now` hook, so a test clock does not move the deadline.
    const auto deadline =
        budget >= Clock::time_point::max() - t ? Clock::time_point::max() : t + budget;
    auto hop = on_upstream_loop(sync_->refresh_all(deadline));
    co_await std::move(hop);
}

Task<void> AppState::fill_empty_cache() {
    auto hop = on_upstream_loop(sync_->refresh_unless_polled());
    co_await std::move(hop);
}

Task<bool> AppState::has_alert() {
    co_return co_await store_->has_alert();
}

Task<Result<HealthReport>> AppState::check_health(std::vector<std::string> names,
                                                  Freshness freshness, Require require) {
    std::vector<VariablesPtr> readings;
    readings.reserve(names.size());
    bool any_cached = false;
    for (const auto& name : names) {
        auto r = co_await lookup_device(name, freshness);
        // The first failing unit ends the whole check with its error, and the names after it are
        // not looked up.
        if (!r) co_return r.take_error();
        // One reading from the cache is enough to mark the whole report as cached.
        any_cached = any_cached || r->cached.value_or(false);
        readings.push_back(std::move(r->variables));
    }
    co_return evaluate_health(names, readings, any_cached, require == Require::all);
}

Task<std::vector<std::string>> AppState::device_names() {
    std::vector<std::string> names;
    auto inv = co_await store_->inventory_map().read();
    names.reserve(inv->devices.size());
    for (const auto& entry : inv->devices) names.push_back(entry.first);
    co_return names;
}

Task<bool> AppState::has_device(std::string_view name) {
    auto inv = co_await store_->inventory_map().read();
    co_return inv->devices.contains(std::string(name));
}

Task<std::optional<std::vector<std::string>>> AppState::tag_members(std::string_view tag) {
    auto inv = co_await store_->inventory_map().read();
    auto it = inv->tags.find(std::string(tag));
    // nullopt means there is no such tag; a tag without members gives an empty list instead.
    if (it == inv->tags.end()) co_return std::nullopt;
    co_return it->second;
}

Task<std::vector<std::string>> AppState::tag_names() {
    std::vector<std::string> names;
    auto inv = co_await store_->inventory_map().read();
    names.reserve(inv->tags.size());
    for (const auto& entry : inv->tags) names.push_back(entry.first);
    co_return names;
}

// A device hides a tag of the same name. Both maps are searched through one read of the inventory,
// so the answer cannot mix two states of it.
Task<NameMatch> AppState::resolve_name(std::string_view name) {
    const std::string key(name);
    auto inv = co_await store_->inventory_map().read();
    if (inv->devices.contains(key)) co_return NameMatch{NameMatch::Kind::device, {key}};
    auto it = inv->tags.find(key);
    if (it == inv->tags.end()) co_return NameMatch{};
    co_return NameMatch{NameMatch::Kind::tag, it->second};
}

Task<std::vector<ServerStatus>> AppState::server_statuses() {
    std::vector<ServerStatus> rows;
    rows.reserve(config_.nut_servers.size());
    // Rows are built in configuration order, so a row's position is its server index. The device
    // count starts at 0 and is filled in below.
    for (std::size_t i = 0; i < config_.nut_servers.size(); ++i)
        rows.push_back({config_.nut_servers[i].host, config_.nut_servers[i].port,
                        sync_->connected(i), 0, sync_->up(i)});
    auto inv = co_await store_->inventory_map().read();
    // A device's mapped value is its server index; one beyond the configured servers is not
    // counted.
    for (const auto& entry : inv->devices)
        if (entry.second < rows.size()) ++rows[entry.second].devices;
    co_return rows;
}

Task<std::vector<CachedUnit>> AppState::cached_units() {
    co_return co_await store_->cached_units();
}

Task<std::vector<CachedUnit>> AppState::current_units() {
    auto units = co_await store_->cached_units();
    // Taken after the await and once for the whole list, so every unit is judged against the same
    // moment.
    const auto t = now();
    const auto ttl = cache_ttl();
    // A unit its server calls stale has no current values either.
    std::erase_if(units, [&](const CachedUnit& u) {
        return t - u.fetched_at >= ttl || u.silence != Silence::none;
    });
    co_return units;
}

Task<Inventory> AppState::inventory() {
    co_return co_await store_->inventory();
}

Task<bool> AppState::cache_empty() {
    co_return co_await store_->cache_empty();
}

Task<void> AppState::replace_inventory(DeviceMap devices, TagMap tags) {
    co_await store_->replace_maps(std::move(devices), std::move(tags));
}

// The reading goes in as a batch of one. A fetched_at far enough in the past gives an entry that
// has already expired when it is stored.
Task<void> AppState::store_reading(std::string name, UpsVariables variables,
                                   Clock::time_point fetched_at) {
    std::vector<std::pair<std::string, VariablesPtr>> one;
    one.emplace_back(std::move(name), std::make_shared<const UpsVariables>(std::move(variables)));
    (void)co_await store_->store_readings(std::move(one), fetched_at);
}

Task<void> AppState::run_poller(std::uint64_t normal_secs, std::uint64_t alert_secs) {
    auto hop = on_upstream_loop(sync_->poll_forever(normal_secs, alert_secs));
    co_await std::move(hop);
}

Task<void> AppState::run_discovery_retry() {
    auto hop = on_upstream_loop(sync_->retry_unlisted_forever());
    co_await std::move(hop);
}

// The pointer is taken by value, so it is copied into the coroutine frame and holds the state
// until the inner task ends; a reference would not.
Task<void> run_poller(std::shared_ptr<AppState> state, std::uint64_t normal_secs,
                      std::uint64_t alert_secs) {
    co_await state->run_poller(normal_secs, alert_secs);
}

Task<void> run_discovery_retry(std::shared_ptr<AppState> state) {
    co_await state->run_discovery_retry();
}

}  // namespace vh
