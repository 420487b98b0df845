/*
 * Turns the login counts of entries into one task per upstream unit, each with its own session.
 * note_logins records a count and starts keep() if it is not running; keep() resolves the entries
 * to units each round and starts or retires hold() tasks to match. The entry counts and the
 * keeping_ flag are shared under the mutex, while the held units belong to the upstream loop. A
 * hold() task learns that it is retired through the wanted flag of its Held record, and it stores
 * a full reading when the status differs from the cached one.
 */
#include "state/held_logins.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <set>
#include <utility>

#include "logging/logging.hpp"
#include "state/sync.hpp"
#include "upstream/codec.hpp"
#include "upstream/error.hpp"
#include "upstream/session.hpp"

namespace vh {
namespace {

std::string quoted(std::string_view name) {
    return "\"" + upstream::nut_escape(name) + "\"";
}

// The value of a GET VAR reply line (`VAR <ups> <var> "<value>"`); nothing
// for any other line (an ERR, say).
std::optional<std::string> var_value(std::string_view line) {
    // The value is unescaped from its opening quote onward, so a VAR line without a quote gives
    // nothing.
    if (!line.starts_with("VAR ")) return std::nullopt;
    const auto quote = line.find('"');
    if (quote == std::string_view::npos) return std::nullopt;
    return upstream::nut_unescape(line.substr(quote));
}

bool has_credentials(const NutServerSettings& s) {
    return s.username && s.password;
}

}  // namespace

// Shared by held_ and the unit's hold() task: keep() drops its own reference on retiring a unit,
// and the record lives on until the task has finished with it.
struct HeldLogins::Held {
    std::string name;  // the gateway's
    Wanted source;
    bool wanted = true;  // upstream loop only
};

HeldLogins::HeldLogins(Executor upstream, const Settings& config, std::shared_ptr<Store> store)
    : upstream_(std::move(upstream)),
      servers_(config.nut_servers),
      virtual_ups_(config.emulator ? config.emulator->virtual_ups
                                   : std::vector<VirtualUpsConfig>{}),
      connect_timeout_(config.server.upstream_connect_timeout_ms),
      exchange_timeout_(config.server.upstream_read_timeout_ms),
      store_(std::move(store)) {}

void HeldLogins::note_logins(std::string_view entry, std::size_t logins) {
    {
        std::lock_guard lk(mutex_);
        // A count of zero removes the entry, which is what lets keep() see an empty map and stop.
        if (logins == 0) {
            if (auto it = entries_.find(entry); it != entries_.end()) entries_.erase(it);
        } else {
            entries_.insert_or_assign(std::string(entry), logins);
        }
        // At most one keep() runs at a time. A running one picks up the change on its next round,
        // and a removal that leaves no entries needs no new task.
        if (keeping_ || entries_.empty()) return;
        keeping_ = true;
    }
    // Spawned outside the lock: on the upstream loop's own thread the task
    // may start at once, and it takes the lock.
    auto self = shared_from_this();
    // The handler's copy of self keeps the object alive until the task is done. If keep() ends by
    // an exception, the flag is cleared here so that a later note_logins can start it again.
    asio::co_spawn(upstream_, self->keep(), [self](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log::state().error("Holding upstream logins failed: {}", ex.what());
        } catch (...) {
            log::state().error("Holding upstream logins failed");
        }
        std::lock_guard lk(self->mutex_);
        self->keeping_ = false;
    });
}

Task<std::map<std::string, HeldLogins::Wanted>> HeldLogins::wanted_units() {
    // The names are copied out so that the mutex is released before the first co_await.
    std::vector<std::string> entries;
    {
        std::lock_guard lk(mutex_);
        for (const auto& entry : entries_) entries.push_back(entry.first);
    }
    // A set, because entries can overlap: a login on a virtual UPS over units a and b plus one on
    // a itself still gives two units, each held once.
    std::set<std::string> units;
    {
        auto inv = co_await store_->inventory_map().read();
        for (const auto& entry : entries) {
            // As the emulator reads a name: a virtual UPS first, then a unit.
            auto v = std::find_if(virtual_ups_.begin(), virtual_ups_.end(),
                                  [&](const VirtualUpsConfig& c) { return c.name == entry; });
            if (v != virtual_ups_.end()) {
                if (auto t = inv->tags.find(v->tag); t != inv->tags.end())
                    units.insert(t->second.begin(), t->second.end());
            } else if (inv->devices.contains(entry)) {
                units.insert(entry);
            }
        }
    }
    std::map<std::string, Wanted> wanted;
    // The range check on the server matters to hold(), which indexes servers_ with this number
    // unchecked. A unit without a known source is left out, and so is released if it was held.
    for (const auto& unit : units)
        if (auto source = co_await store_->source_of(unit);
            source && source->server < servers_.size())
            wanted.emplace(unit, Wanted{source->server, std::move(source->upstream_name)});
    co_return wanted;
}

Task<void> HeldLogins::keep() {
    asio::steady_timer timer(upstream_);
    for (;;) {
        auto wanted = co_await wanted_units();
        // A unit whose server or upstream name changed counts as no longer the same: the old task
        // is retired here and the loop below starts a new one for the new source in the same
        // round.
        for (auto it = held_.begin(); it != held_.end();) {
            auto w = wanted.find(it->first);
            const bool same = w != wanted.end() && w->second.server == it->second->source.server &&
                              w->second.upstream_name == it->second->source.upstream_name;
            if (same) {
                ++it;
                continue;
            }
            it->second->wanted = false;  // its task logs out and ends
            it = held_.erase(it);
        }
        for (auto& [name, source] : wanted) {
            if (held_.contains(name)) continue;
            auto held = std::make_shared<Held>(Held{name, std::move(source)});
            // The map gets its copy of the pointer before the task takes the other one by move.
            held_.emplace(name, held);
            asio::co_spawn(upstream_, hold(std::move(held)), asio::detached);
        }
        {
            // The test and the clearing of keeping_ share one lock with note_logins, so a login
            // noted around this moment is either seen here or finds the flag clear and starts a
            // new task. Units still in held_ call for one more round, since their last login may
            // have gone after wanted_units() looked.
            std::lock_guard lk(mutex_);
            if (entries_.empty() && held_.empty()) {
                keeping_ = false;
                co_return;
            }
        }
        timer.expires_after(kPace);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

Task<void> HeldLogins::hold(std::shared_ptr<Held> held) {
    // Keeps the object, and with it the servers_ element referred to below, alive for as long as
    // this coroutine runs.
    auto self = shared_from_this();
    auto& log = log::state();
    const NutServerSettings& server = servers_[held->source.server];
    const std::string& upstream_name = held->source.upstream_name;
    const bool login = has_credentials(server);
    upstream::Session session(upstream_, server_address(server),
                              upstream::Timeouts{connect_timeout_, exchange_timeout_});
    asio::steady_timer timer(upstream_);
    // Failures are logged when they start and once per back-off step; a
    // refused LOGIN is not asked again every second.
    RetryPolicy retry(kPace);
    bool logged_in = false;
    const auto failed = [&](const std::string& what) {
        if (retry.failed(Clock::now()))
            log.warn("Upstream LOGIN for UPS '{}' at {}:{}: {}", upstream_name, server.host,
                     server.port, what);
    };

    // The loop ticks at kPace even while a back-off is pending, so a retired unit is noticed
    // without waiting for the next attempt.
    while (held->wanted) {
        if (retry.due(Clock::now())) {
            auto turn = co_await session.take_turn();
            if (!turn) {
                failed(turn.error().message);
            } else if (auto c = co_await turn->ensure_connected(); !c) {
                failed(c.error().message);
            } else if (login && !logged_in) {
                auto reply = co_await turn->pass_on("LOGIN " + quoted(upstream_name));
                if (!reply) {
                    failed(reply.error().message);
                    // Dropping the connection makes the next attempt begin with a fresh connection
                    // and a new LOGIN.
                    turn->disconnect();
                } else if (reply->lines.empty() || reply->lines.front() != "OK") {
                    failed(reply->lines.empty() ? "no reply" : reply->lines.front());
                    turn->disconnect();
                } else {
                    logged_in = true;
                    retry.succeeded();
                    log.info(
                        "Holding a LOGIN on UPS '{}' at {}:{} for the NUT clients logged in to "
                        "'{}' here",
                        upstream_name, server.host, server.port, held->name);
                }
            }
            // Not an else branch: the round that logs in goes on to read the status at once.
            // Without credentials, being connected is enough.
            if (turn && turn->connected() && (logged_in || !login)) {
                auto reply =
                    co_await turn->pass_on("GET VAR " + quoted(upstream_name) + " ups.status");
                if (!reply) {
                    // The connection is gone, and the LOGIN with it.
                    failed(reply.error().message);
                    // Cleared so that the next attempt sends LOGIN again before any status read.
                    logged_in = false;
                    turn->disconnect();
                } else if (auto status = var_value(reply->lines.empty() ? std::string_view{}
                                                                        : reply->lines.front())) {
                    retry.succeeded();
                    auto cached = co_await store_->reading(held->name);
                    const UpsVariables* vars =
                        cached && cached->variables ? cached->variables.get() : nullptr;
                    // The empty iterator stands in when nothing is cached; the test below checks
                    // vars first, so it is never compared or dereferenced.
                    auto it = vars ? vars->find("ups.status") : UpsVariables::const_iterator{};
                    if (!vars || it == vars->end() || it->second != *status) {
                        // A change the poller has not seen yet: the unit is
                        // read whole now, on this connection, so that every
                        // reader and the history get it at once.
                        auto all = co_await turn->list_vars(upstream_name);
                        // The unit may have moved to another server or name while the list was
                        // being read. Its source is looked up again so that a reading from the old
                        // place is not stored under this name.
                        auto still = co_await store_->source_of(held->name);
                        if (all && still && still->server == held->source.server &&
                            still->upstream_name == upstream_name) {
                            log.debug("UPS '{}' reads '{}' at {}:{}", held->name, *status,
                                      server.host, server.port);
                            std::vector<std::pair<std::string, VariablesPtr>> readings;
                            readings.emplace_back(
                                held->name, std::make_shared<const UpsVariables>(std::move(*all)));
                            // Refused when over its server's cap: the
                            // poller logs that.
                            (void)co_await store_->store_readings(std::move(readings),
                                                                  store_->now());
                        }
                    }
                }
                // Any other answer (ERR DATA-STALE, say) is the poller's to
                // read and report.
            }
        }
        timer.expires_after(kPace);
        co_await timer.async_wait(asio::use_awaitable);
    }
    // Reached once keep() has cleared wanted. A task that holds no LOGIN at this point has nothing
    // to give back and just ends.
    if (logged_in) {
        if (auto turn = co_await session.take_turn(); turn) {
            // Whatever the reply, the connection goes, and the LOGIN with it.
            (void)co_await turn->pass_on("LOGOUT");
            turn->disconnect();
        }
        log.info("Released the LOGIN on UPS '{}' at {}:{}", upstream_name, server.host,
                 server.port);
    }
}

}  // namespace vh
