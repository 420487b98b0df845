#include "state/app_state.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <fmt/format.h>

#include "logging/logging.hpp"

namespace vh {
namespace {

NutClientTimeouts timeouts_from(const ServerConfig& s) {
    return {std::chrono::milliseconds(s.upstream_connect_timeout_ms),
            std::chrono::milliseconds(s.upstream_read_timeout_ms)};
}

// "12.000347s": seconds with the decimal fraction, trailing zeros dropped.
std::string format_age(Clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    std::string s = fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + "s";
}

}  // namespace

AppState::AppState(Executor ex, Settings cfg, std::string ver)
    : config(std::move(cfg)), version(std::move(ver)), start_time(Clock::now()) {
    clients.reserve(config.nut_servers.size());
    const auto t = timeouts_from(config.server);
    for (const auto& s : config.nut_servers)
        clients.push_back(std::make_unique<ClientSlot>(ex, s.host, s.port, t));
}

std::chrono::seconds AppState::cache_ttl() const {
    return std::chrono::seconds(config.server.poll_interval + 2);
}

Task<Result<void>> AppState::ensure_connected(NutClient& client, std::size_t index) {
    if (client.is_connected()) co_return Result<void>{};
    const auto& server = config.nut_servers.at(index);
    if (auto r = co_await client.connect(); !r) co_return r;
    co_return co_await client.login(server.username, server.password);
}

Task<void> AppState::discover_devices() {
    DeviceMap new_devices;
    TagMap new_tags;
    auto& log = log::state();
    for (std::size_t index = 0; index < config.nut_servers.size(); ++index) {
        const auto& server = config.nut_servers[index];
        log.debug("Discovering devices on {}:{}", server.host, server.port);
        ClientSlot* slot = client(index);
        if (!slot) continue;
        auto guard = co_await slot->mutex.lock();
        NutClient& c = slot->client;
        if (auto r = co_await ensure_connected(c, index); !r) {
            log.error("Discovery: Failed to connect to {}: {}", server.host, r.error().message);
            continue;
        }
        auto list = co_await c.list_ups();
        if (!list) {
            log.error("Failed to LIST UPS on {}: {}", server.host, list.error().message);
            c.disconnect();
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
    {
        auto d = co_await devices.write();
        *d = std::move(new_devices);
    }
    {
        auto t = co_await tags.write();
        *t = std::move(new_tags);
    }
    std::size_t count;
    {
        auto d = co_await devices.read();
        count = d->size();
    }
    log.info("Discovery complete. Found {} devices.", count);
}

Task<Result<UpsReading>> AppState::lookup_device(std::string name, bool refresh) {
    auto& log = log::state();
    if (!refresh) {
        auto c = co_await cache.read();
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
        auto d = co_await devices.read();
        auto it = d->find(name);
        if (it == d->end()) co_return make_error("UPS '" + name + "' not found");
        index = it->second;
    }
    ClientSlot* slot = client(index);
    if (!slot) co_return make_error("Client not found for server index " + std::to_string(index));

    const auto time_limit_failures = slot->client.time_limit_failures();
    auto guard = co_await slot->mutex.lock();
    NutClient& c = slot->client;
    // The server left another task unanswered past its time limit while this
    // one waited for its turn. Asking it again would make every queued lookup
    // wait out the limit in turn; share that failure instead.
    if (c.time_limit_failures() != time_limit_failures && c.unanswered()) {
        log.warn("Failed to fetch vars for {}: {} (while this lookup waited its turn)", name,
                 c.unanswered()->message);
        co_return *c.unanswered();
    }
    if (auto r = co_await ensure_connected(c, index); !r) co_return r.take_error();

    for (int attempt = 1;; ++attempt) {
        auto vars = co_await c.list_vars(name);
        if (vars) {
            log.debug("Successfully fetched live data for {} on attempt {}", name, attempt);
            auto snapshot = std::make_shared<const UpsVariables>(std::move(*vars));
            {
                auto w = co_await cache.write();
                (*w)[name] = CachedDevice{snapshot, now()};
            }
            co_return UpsReading{config.nut_servers[index].host, std::move(snapshot), false};
        }
        const Error e = vars.take_error();
        log.warn("Failed to fetch vars for {} on attempt {}: {}", name, attempt, e.message);
        // Retry only when the line sequence broke or the connection is gone:
        // a reply the server gave in words is final. A server that closed an
        // idle connection shows up as end of stream, reset or broken pipe at
        // the start of the exchange; that is worth a reconnect too.
        const bool retryable = e.message.find("Unexpected response") != std::string::npos ||
                               e.message.find("Not connected") != std::string::npos ||
                               c.failed_on_stale_connection();
        if (attempt < 3 && retryable) {
            c.disconnect();
            if (auto r = co_await ensure_connected(c, index); !r) {
                log.error("Failed to re-connect for retry for {}: {}", name, r.error().message);
                co_return r.take_error();
            }
            continue;
        }
        c.disconnect();
        co_return e;
    }
}

Task<void> AppState::refresh_cache() {
    auto& log = log::state();
    log.debug("Starting cache refresh cycle...");
    const auto store = [this](const std::string& name, UpsVariables vars) -> Task<void> {
        auto snapshot = std::make_shared<const UpsVariables>(std::move(vars));
        auto w = co_await cache.write();
        (*w)[name] = CachedDevice{std::move(snapshot), now()};
    };
    for (std::size_t index = 0; index < config.nut_servers.size(); ++index) {
        const auto& server = config.nut_servers[index];
        ClientSlot* slot = client(index);
        if (!slot) continue;
        const auto time_limit_failures = slot->client.time_limit_failures();
        auto guard = co_await slot->mutex.lock();
        NutClient& c = slot->client;
        // As in the lookup: a server that left someone else unanswered while
        // this cycle waited for it is skipped this time.
        if (c.time_limit_failures() != time_limit_failures && c.unanswered()) {
            log.error("Refresh: Skipped {}: {} (while this cycle waited its turn)", server.host,
                      c.unanswered()->message);
            continue;
        }
        if (!c.is_connected()) {
            if (auto r = co_await ensure_connected(c, index); !r) {
                log.error("Refresh: Failed to connect to {}: {}", server.host, r.error().message);
                continue;
            }
        }
        auto list = co_await c.list_ups();
        if (list) {
            for (const auto& name : *list) {
                auto vars = co_await c.list_vars(name);
                if (!vars) {
                    log.warn("Failed to fetch vars for {} on {}: {}", name, server.host,
                             vars.error().message);
                    c.disconnect();
                    break;
                }
                co_await store(name, std::move(*vars));
            }
            continue;
        }
        log.error("Refresh: LIST UPS failed on {}: {}. Reconnecting...", server.host,
                  list.error().message);
        c.disconnect();
        if (!co_await ensure_connected(c, index)) continue;
        auto again = co_await c.list_ups();
        if (!again) continue;
        for (const auto& name : *again) {
            auto vars = co_await c.list_vars(name);
            if (vars) co_await store(name, std::move(*vars));
        }
    }
    log.debug("Cache refresh complete.");
}

Task<bool> AppState::has_alert() {
    auto c = co_await cache.read();
    for (const auto& [name, entry] : *c) {
        if (!entry.variables || entry.variables->empty()) continue;
        auto it = entry.variables->find("ups.status");
        if (it == entry.variables->end()) continue;
        if (it->second.find("OL") == std::string::npos) co_return true;
    }
    co_return false;
}

Task<Result<HealthReport>> AppState::check_health(std::vector<std::string> names, bool refresh,
                                                  bool require_all) {
    std::vector<VariablesPtr> readings;
    readings.reserve(names.size());
    bool any_cached = false;
    for (const auto& name : names) {
        auto r = co_await lookup_device(name, refresh);
        if (!r) co_return r.take_error();
        any_cached = any_cached || r->cached.value_or(false);
        readings.push_back(std::move(r->variables));
    }
    co_return evaluate_health(names, readings, any_cached, require_all);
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
