// Lock order. Every lock of the state is taken in this file and nowhere else:
// - a task may take the cache write lock while it holds a server's session
//   turn (lookup and refresh store what they fetched before they let the
//   next request in), never the reverse: no task waits for a session while
//   it holds a map lock;
// - map locks are never held across upstream I/O, and a writer holds only
//   the one map it writes;
// - readers may hold several map read locks at once, devices before tags
//   and devices before cache.
#include "state/app_state.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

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

AppState::AppState(Executor ex, Settings cfg, std::string ver)
    : config_(std::move(cfg)), version_(std::move(ver)), start_time_(Clock::now()) {
    sessions_.reserve(config_.nut_servers.size());
    const upstream::Timeouts t{std::chrono::milliseconds(config_.server.upstream_connect_timeout_ms),
                               std::chrono::milliseconds(config_.server.upstream_read_timeout_ms)};
    for (const auto& s : config_.nut_servers)
        sessions_.push_back(std::make_unique<upstream::Session>(
            ex, upstream::ServerAddress{s.host, s.port, s.username, s.password}, t));
}

AppState::~AppState() = default;

upstream::Session* AppState::session(std::size_t index) const {
    return index < sessions_.size() ? sessions_[index].get() : nullptr;
}

std::chrono::seconds AppState::cache_ttl() const {
    return std::chrono::seconds(config_.server.poll_interval + 2);
}

Task<void> AppState::discover_devices() {
    DeviceMap new_devices;
    TagMap new_tags;
    auto& log = log::state();
    for (std::size_t index = 0; index < config_.nut_servers.size(); ++index) {
        const auto& server = config_.nut_servers[index];
        log.debug("Discovering devices on {}:{}", server.host, server.port);
        upstream::Session* s = session(index);
        if (!s) continue;
        auto turn = co_await s->take_turn();
        if (!turn) {
            log.error("Discovery: Failed to connect to {}: {}", server.host, turn.error().message);
            continue;
        }
        if (auto r = co_await turn->ensure_connected(); !r) {
            log.error("Discovery: Failed to connect to {}: {}", server.host, r.error().message);
            continue;
        }
        auto list = co_await turn->list_ups();
        if (!list) {
            log.error("Failed to LIST UPS on {}: {}", server.host, list.error().message);
            turn->disconnect();
            continue;
        }
        for (const auto& name : *list) {
            log.debug("Found UPS '{}' on server {}", name, server.host);
            new_devices.insert_or_assign(name, index);
            new_tags[name].push_back(name);
            log.debug("Auto-tagged device '{}' as a tag", name);
            if (server.tags)
                for (const auto& tag : *server.tags) new_tags[tag].push_back(name);
        }
    }
    co_await replace_inventory(std::move(new_devices), std::move(new_tags));
    std::size_t count;
    {
        auto d = co_await devices_.read();
        count = d->size();
    }
    log.info("Discovery complete. Found {} devices.", count);
}

Task<void> AppState::replace_inventory(DeviceMap devices, TagMap tags) {
    {
        auto d = co_await devices_.write();
        *d = std::move(devices);
    }
    auto t = co_await tags_.write();
    *t = std::move(tags);
}

Task<void> AppState::store_reading(std::string name, UpsVariables variables,
                                   Clock::time_point fetched_at) {
    auto snapshot = std::make_shared<const UpsVariables>(std::move(variables));
    auto w = co_await cache_.write();
    (*w)[std::move(name)] = CachedDevice{std::move(snapshot), fetched_at};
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

    std::size_t index;
    {
        auto d = co_await devices_.read();
        auto it = d->find(name);
        if (it == d->end())
            co_return make_error(StateErrc::unknown_device, "UPS '" + name + "' not found");
        index = it->second;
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
        auto vars = co_await turn->list_vars(name);
        if (vars) {
            log.debug("Successfully fetched live data for {} on attempt {}", name, attempt);
            auto snapshot = std::make_shared<const UpsVariables>(std::move(*vars));
            {
                auto w = co_await cache_.write();
                (*w)[name] = CachedDevice{snapshot, now()};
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
    auto& log = log::state();
    log.debug("Starting cache refresh cycle...");
    const auto store = [this](const std::string& name, UpsVariables vars) -> Task<void> {
        co_await store_reading(name, std::move(vars), now());
    };
    for (std::size_t index = 0; index < config_.nut_servers.size(); ++index) {
        const auto& server = config_.nut_servers[index];
        upstream::Session* s = session(index);
        if (!s) continue;
        auto turn = co_await s->take_turn();
        if (!turn) {
            // As in the lookup: a server that left someone else unanswered
            // while this cycle waited for it is skipped this time.
            log.error("Refresh: Skipped {}: {} (while this cycle waited its turn)", server.host,
                      turn.error().message);
            continue;
        }
        if (!turn->connected()) {
            if (auto r = co_await turn->ensure_connected(); !r) {
                log.error("Refresh: Failed to connect to {}: {}", server.host, r.error().message);
                continue;
            }
        }
        auto list = co_await turn->list_ups();
        if (list) {
            for (const auto& name : *list) {
                auto vars = co_await turn->list_vars(name);
                if (!vars) {
                    log.warn("Failed to fetch vars for {} on {}: {}", name, server.host,
                             vars.error().message);
                    turn->disconnect();
                    break;
                }
                co_await store(name, std::move(*vars));
            }
            continue;
        }
        log.error("Refresh: LIST UPS failed on {}: {}. Reconnecting...", server.host,
                  list.error().message);
        if (!co_await turn->reconnect()) continue;
        auto again = co_await turn->list_ups();
        if (!again) continue;
        for (const auto& name : *again) {
            auto vars = co_await turn->list_vars(name);
            if (vars) co_await store(name, std::move(*vars));
        }
    }
    log.debug("Cache refresh complete.");
}

Task<bool> AppState::has_alert() {
    auto c = co_await cache_.read();
    for (const auto& [name, entry] : *c) {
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
    auto d = co_await devices_.read();
    names.reserve(d->size());
    for (const auto& entry : *d) names.push_back(entry.first);
    co_return names;
}

Task<bool> AppState::has_device(std::string_view name) {
    auto d = co_await devices_.read();
    co_return d->contains(std::string(name));
}

Task<std::optional<std::vector<std::string>>> AppState::tag_members(std::string_view tag) {
    auto t = co_await tags_.read();
    auto it = t->find(std::string(tag));
    if (it == t->end()) co_return std::nullopt;
    co_return it->second;
}

Task<std::vector<std::string>> AppState::tag_names() {
    std::vector<std::string> names;
    auto t = co_await tags_.read();
    names.reserve(t->size());
    for (const auto& entry : *t) names.push_back(entry.first);
    co_return names;
}

Task<NameMatch> AppState::resolve_name(std::string_view name) {
    const std::string key(name);
    auto d = co_await devices_.read();
    if (d->contains(key)) co_return NameMatch{NameMatch::Kind::device, {key}};
    auto t = co_await tags_.read();  // devices, then tags
    auto it = t->find(key);
    if (it == t->end()) co_return NameMatch{};
    co_return NameMatch{NameMatch::Kind::tag, it->second};
}

Task<std::vector<ServerStatus>> AppState::server_statuses() {
    std::vector<ServerStatus> rows;
    rows.reserve(config_.nut_servers.size());
    for (std::size_t i = 0; i < config_.nut_servers.size(); ++i)
        rows.push_back({config_.nut_servers[i].host, config_.nut_servers[i].port,
                        sessions_[i]->connected(), 0});
    auto d = co_await devices_.read();
    for (const auto& entry : *d)
        if (entry.second < rows.size()) ++rows[entry.second].devices;
    co_return rows;
}

Task<std::vector<CachedUnit>> AppState::cached_units() {
    std::vector<CachedUnit> units;
    auto d = co_await devices_.read();
    auto c = co_await cache_.read();  // devices, then cache
    units.reserve(c->size());
    for (const auto& [name, entry] : *c) {
        std::optional<std::size_t> server;
        if (auto it = d->find(name); it != d->end()) server = it->second;
        units.push_back({name, server, entry.variables, entry.fetched_at});
    }
    co_return units;
}

Task<Inventory> AppState::inventory() {
    Inventory out;
    {
        auto d = co_await devices_.read();
        out.devices = *d;
    }
    auto t = co_await tags_.read();
    out.tags = *t;
    co_return out;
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
        co_await state->refresh_cache();
        const bool alert = co_await state->has_alert();
        timer.expires_after(std::chrono::seconds(alert ? alert_secs : normal_secs));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace vh
