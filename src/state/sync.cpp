// Lock order:
// - listing_mutex_ (changes of a server's listing) is taken while holding a
//   session turn, and is held while the store writes the inventory and the
//   cache, one after the other;
// - a task may write the store while it holds a server's session turn
//   (lookup and refresh store what they fetched before they let the next
//   request in), never the reverse: no task waits for a session while it
//   holds a store lock or listing_mutex_;
// - policy_mutex_ is a plain mutex, never held across a suspension.
#include "state/sync.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <map>
#include <utility>

#include "logging/logging.hpp"
#include "upstream/error.hpp"
#include "upstream/session.hpp"

namespace vh {
namespace {

// A failure noted as worth a line is logged at error level, the rest at
// debug.
spdlog::level::level_enum level_for(std::uint64_t worth_a_line) {
    return worth_a_line != 0 ? spdlog::level::err : spdlog::level::debug;
}

// "'a', 'b', 'c' and 7 more": a list bounded for a log line.
std::string some_of(const std::vector<std::string>& names) {
    constexpr std::size_t kShown = 10;
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
        if (i != 0) out += ", ";
        out += names[i];
    }
    if (names.size() > kShown) out += " and " + std::to_string(names.size() - kShown) + " more";
    return out;
}

// After a poll freed this much of the cache, the allocator is asked to give
// free memory back to the system (it keeps freed blocks otherwise).
constexpr std::uint64_t kTrimAfterBytes = 4u << 20;
// The polls (of any server) that trim after that, that one included.
constexpr int kTrimPolls = 3;

Clock::duration first_step(const Settings& config) {
    return std::max<Clock::duration>(std::chrono::seconds(config.server.poll_interval),
                                     std::chrono::seconds(1));
}

}  // namespace

upstream::ServerAddress server_address(const NutServerSettings& s) {
    upstream::ServerAddress a{s.host, s.port, s.username, s.password};
    a.starttls = s.starttls == "require" ? upstream::StartTls::required
                 : s.starttls == "try"   ? upstream::StartTls::opportunistic
                                         : upstream::StartTls::off;
    a.tls.ca_file = s.tls_ca_file.value_or("");
    a.tls.fingerprint = s.tls_fingerprint;
    return a;
}

RetryPolicy::RetryPolicy(Clock::duration base, Clock::duration max) noexcept
    : base_(base), max_(max) {}

bool RetryPolicy::failed(Clock::time_point t) {
    if (!failing_) {
        failing_ = true;
        failures_ = 1;
        since_ = t;
        step_ = base_;
        next_ = t + step_;
        return true;
    }
    ++failures_;
    if (t < next_) return false;
    step_ = std::min(step_ * 2, max_);
    next_ = t + step_;
    return true;
}

bool RetryPolicy::succeeded() {
    const bool was = failing_;
    failing_ = false;
    return was;
}

struct UpstreamSync::Server {
    Server(Executor ex, const NutServerSettings& s, upstream::Timeouts t, Clock::duration base)
        : settings(s), session(ex, server_address(s), t), policy(base) {}
    const NutServerSettings& settings;
    upstream::Session session;
    RetryPolicy policy;  // under policy_mutex_
    // Units whose latest fetch failed (upstream names; under the session
    // turn): their failure is logged when it starts and when it ends.
    std::set<std::string> failing_units;
    // Under the session turn: whether the latest poll left units out for
    // max_cache_bytes (the store keeps the sums).
    bool over_byte_cap = false;
    // Under listing_mutex_: the latest listing was cut to max_units.
    bool over_unit_cap = false;
    bool listed = false;  // under policy_mutex_: answered LIST UPS at least once
    bool late = false;    // under policy_mutex_: missed the latest refresh's deadline
    // Upstream loop only: a refresh_all task of this server still runs.
    bool refreshing = false;
    // Held by a poll of this server; counts them.
    AsyncMutex poll_mutex;
    std::atomic<std::uint64_t> polls_done{0};
};

UpstreamSync::UpstreamSync(Executor ex, const Settings& config, std::shared_ptr<Store> store,
                           std::shared_ptr<store::Database> db)
    : upstream_(ex),
      config_(config),
      store_(std::move(store)),
      registry_(std::move(db), config_.nut_servers) {
    const upstream::Timeouts t{
        std::chrono::milliseconds(config_.server.upstream_connect_timeout_ms),
        std::chrono::milliseconds(config_.server.upstream_read_timeout_ms)};
    servers_.reserve(config_.nut_servers.size());
    for (const auto& s : config_.nut_servers)
        servers_.push_back(std::make_unique<Server>(ex, s, t, first_step(config_)));
    listings_.resize(config_.nut_servers.size());
}

UpstreamSync::~UpstreamSync() = default;

bool UpstreamSync::connected(std::size_t server) const {
    return server < servers_.size() && servers_[server]->session.connected();
}

bool UpstreamSync::stalled(std::size_t server) const {
    return server < servers_.size() && servers_[server]->session.stalled();
}

bool UpstreamSync::stalled_for(std::size_t server, Clock::duration quiet) const {
    if (!stalled(server)) return false;
    return std::chrono::steady_clock::now() - servers_[server]->session.last_time_limit_failure() >=
           quiet;
}

bool UpstreamSync::up(std::size_t server) {
    std::lock_guard lk(policy_mutex_);
    if (server >= servers_.size()) return false;
    const Server& s = *servers_[server];
    return s.listed && !s.late && !s.policy.failing();
}

bool UpstreamSync::listed(std::size_t index) {
    std::lock_guard lk(policy_mutex_);
    return servers_.at(index)->listed;
}

bool UpstreamSync::attempt_due(std::size_t index) {
    // A server never listed is asked on its back-off, one that was listed
    // on every poll.
    std::lock_guard lk(policy_mutex_);
    const Server& s = *servers_.at(index);
    return s.listed || s.policy.due(store_->now());
}

bool UpstreamSync::failing(std::size_t index) {
    std::lock_guard lk(policy_mutex_);
    return servers_.at(index)->policy.failing();
}

std::uint64_t UpstreamSync::note_failure(std::size_t index, const std::string& reason) {
    const auto t = store_->now();
    std::uint64_t worth_a_line = 0;
    {
        std::lock_guard lk(policy_mutex_);
        auto& policy = servers_.at(index)->policy;
        if (policy.failed(t)) worth_a_line = policy.failures();
    }
    // The log has a line per back-off step; the observer (the history and
    // the notifications after it) hears once per outage.
    if (worth_a_line == 1)
        if (auto* o = store_->observer()) o->server_reachability(index, false, reason, {});
    return worth_a_line;
}

std::uint64_t UpstreamSync::note_success(std::size_t index) {
    std::uint64_t was_failing = 0;
    Clock::duration lasted{};
    {
        std::lock_guard lk(policy_mutex_);
        auto& policy = servers_.at(index)->policy;
        if (policy.succeeded()) {
            was_failing = policy.failures();
            lasted = store_->now() - policy.failing_since();
        }
    }
    if (was_failing != 0)
        if (auto* o = store_->observer())
            o->server_reachability(index, true, {}, {was_failing, lasted});
    return was_failing;
}

Task<void> UpstreamSync::install_plan(InventoryPlan plan) {
    // Caller holds listing_mutex_.
    auto& log = log::state();
    // A clash is a name given: once in the unit's life.
    for (const auto& clash : plan.clashes) {
        const auto& [unit, holder, given] = clash;
        if (holder.unit == unit.unit)
            log.warn("UPS '{}' is offered by {}:{} and by {}:{}; the unit of {}:{} is named '{}'",
                     unit.unit, holder.host, holder.port, unit.host, unit.port, unit.host,
                     unit.port, given);
        else
            log.warn("UPS {} is named '{}': '{}' is the name of UPS {}", describe(unit), given,
                     unit.unit, describe(holder));
    }
    registry_.add(plan.named);
    // Joins and leaves, each logged once.
    std::map<UnitKey, std::string> present;
    for (std::size_t i = 0; i < plan.units.size() && i < config_.nut_servers.size(); ++i)
        for (const auto& [upstream, gateway] : plan.units[i])
            present.emplace(unit_key(config_.nut_servers[i], upstream), gateway);
    std::set<UnitKey> named_now;
    for (const auto& entry : plan.named) named_now.insert(entry.first);
    for (const auto& [key, name] : present)
        if (!present_.contains(key))
            log.info("UPS {} joins as '{}'{}", describe(key), name,
                     named_now.contains(key) ? " (a new name)" : "");
    for (const auto& key : present_)
        if (!present.contains(key)) {
            const auto it = registry_.book().find(key);
            log.info("UPS {} left; '{}' stays its name", describe(key),
                     it != registry_.book().end() ? it->second : key.unit);
        }
    present_.clear();
    for (auto& entry : present) present_.insert(entry.first);
    unit_names_ = std::move(plan.units);
    auto* observer = store_->observer();
    std::optional<TagMap> tags;
    if (observer) tags = plan.inventory.tags;
    co_await store_->install(std::move(plan.inventory));
    if (observer) {
        std::vector<std::optional<std::vector<std::string>>> units(listings_.size());
        for (std::size_t i = 0; i < listings_.size() && i < unit_names_.size(); ++i) {
            if (!listings_[i]) continue;
            units[i].emplace();
            for (const auto& unit : unit_names_[i]) units[i]->push_back(unit.second);
        }
        observer->inventory_installed(units, *tags);
    }
}

Task<UpstreamSync::UnitNames> UpstreamSync::record_listing(std::size_t index,
                                                           std::vector<std::string> units) {
    auto guard = co_await listing_mutex_.lock();
    registry_.keep_stored();
    units = cap_units(index, std::move(units));
    const bool first = !listings_[index].has_value();
    if (first || *listings_[index] != units) {
        listings_[index] = std::move(units);
        if (first) {
            std::lock_guard lk(policy_mutex_);
            servers_[index]->listed = true;
        }
        co_await install_plan(plan_inventory(config_.nut_servers, listings_, registry_.book()));
    }
    co_return unit_names_.at(index);
}

std::vector<std::string> UpstreamSync::cap_units(std::size_t index,
                                                 std::vector<std::string> listed) {
    const auto& server = config_.nut_servers[index];
    Server& s = *servers_[index];
    const std::size_t offered = listed.size();
    auto capped = cap_listing(
        std::move(listed), listings_[index].value_or(std::vector<std::string>{}), server.max_units);
    // Logged when the cap starts cutting and when it stops, not per poll.
    const bool over = !capped.refused.empty();
    if (over && !s.over_unit_cap)
        log::state().error(
            "{}:{} lists {} units, more than its max_units ({}); {} units are not served: {}",
            server.host, server.port, offered, server.max_units, capped.refused.size(),
            some_of(capped.refused));
    else if (!over && s.over_unit_cap)
        log::state().info("{}:{} lists {} units, within its max_units ({}) again", server.host,
                          server.port, offered, server.max_units);
    s.over_unit_cap = over;
    return std::move(capped.served);
}

Task<std::optional<std::vector<std::string>>> UpstreamSync::discover_one(std::size_t index) {
    auto& log = log::state();
    const auto& server = config_.nut_servers[index];
    log.debug("Discovering devices on {}:{}", server.host, server.port);
    // Discovery's failure starts the server's back-off: its line is the
    // one for the start of failing (see list_and_fetch for the rest).
    auto turn = co_await servers_[index]->session.take_turn();
    if (!turn) {
        log.log(level_for(note_failure(index, turn.error().message)),
                "Discovery: Failed to connect to {}:{}: {}", server.host, server.port,
                turn.error().message);
        co_return std::nullopt;
    }
    if (auto r = co_await turn->ensure_connected(); !r) {
        log.log(level_for(note_failure(index, r.error().message)),
                "Discovery: Failed to connect to {}:{}: {}", server.host, server.port,
                r.error().message);
        co_return std::nullopt;
    }
    auto list = co_await turn->list_ups();
    if (!list) {
        turn->disconnect();
        log.log(level_for(note_failure(index, list.error().message)),
                "Failed to LIST UPS on {}:{}: {}", server.host, server.port, list.error().message);
        co_return std::nullopt;
    }
    for (const auto& name : *list) {
        log.debug("Found UPS '{}' on server {}:{}", name, server.host, server.port);
        log.debug("Auto-tagged device '{}' as a tag", name);
    }
    co_return std::move(*list);
}

Task<void> UpstreamSync::discover() {
    // Each server is listed on its own: a fast server's units are served
    // as soon as it answers, whoever is slow or hung. Names still come out
    // in configuration order: a server's first listing waits for the first
    // attempts of the servers before it, unless every unit it lists has a
    // name already (kept from an earlier run, or pinned).
    struct First {
        std::vector<bool> ended;  // the first attempt is over
        std::vector<std::optional<std::vector<std::string>>> found;
        std::vector<bool> installed;
    };
    auto first = std::make_shared<First>();
    first->ended.resize(servers_.size());
    first->found.resize(servers_.size());
    first->installed.resize(servers_.size());
    std::vector<Task<void>> tasks;
    for (std::size_t index = 0; index < servers_.size(); ++index)
        tasks.push_back([](std::shared_ptr<UpstreamSync> self, std::shared_ptr<First> first,
                           std::size_t i) -> Task<void> {
            auto found = co_await self->discover_one(i);
            auto guard = co_await self->listing_mutex_.lock();
            self->registry_.keep_stored();
            first->ended[i] = true;
            first->found[i] = std::move(found);
            bool changed = false;
            bool before_ended = true;  // every server before j has ended its attempt
            for (std::size_t j = 0; j < first->ended.size(); ++j) {
                const bool ready = first->ended[j] && !first->installed[j];
                if (ready && first->found[j]) {
                    const auto& units = *first->found[j];
                    const auto& book = self->registry_.book();
                    const auto& server = self->config_.nut_servers[j];
                    const bool all_named = std::all_of(
                        units.begin(), units.end(),
                        [&](const std::string& u) { return book.contains(unit_key(server, u)); });
                    if (before_ended || all_named) {
                        self->listings_[j] = self->cap_units(j, std::move(*first->found[j]));
                        first->installed[j] = true;
                        changed = true;
                        std::lock_guard lk(self->policy_mutex_);
                        self->servers_[j]->listed = true;
                    }
                } else if (ready && before_ended) {
                    first->installed[j] = true;  // failed: asked again on its back-off
                }
                before_ended = before_ended && first->ended[j];
            }
            if (changed)
                co_await self->install_plan(plan_inventory(
                    self->config_.nut_servers, self->listings_, self->registry_.book()));
        }(shared_from_this(), first, index));
    co_await run_together(upstream_, std::move(tasks), Clock::time_point::max());
    {
        // With no server at all, the (empty) inventory is installed all the same.
        auto guard = co_await listing_mutex_.lock();
        if (servers_.empty())
            co_await install_plan(plan_inventory(config_.nut_servers, listings_, registry_.book()));
    }
    const auto count = co_await store_->device_count();
    log::state().info("Discovery complete. Found {} devices.", count);
}

Task<Result<UpsReading>> UpstreamSync::fetch_live(std::string name) {
    auto& log = log::state();
    auto source = co_await store_->source_of(name);
    if (!source) co_return make_error(StateErrc::unknown_device, "UPS '" + name + "' not found");
    const std::size_t index = source->server;
    if (index >= servers_.size())
        co_return make_error(StateErrc::no_session,
                             "Client not found for server index " + std::to_string(index));

    auto turn = co_await servers_[index]->session.take_turn();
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
        auto vars = co_await turn->list_vars(source->upstream_name);
        if (vars) {
            log.debug("Successfully fetched live data for {} on attempt {}", name, attempt);
            // Through the one write every reading takes: the unit must fit in
            // its server's cache beside the others.
            const auto& server = config_.nut_servers[index];
            auto snapshot = std::make_shared<const UpsVariables>(std::move(*vars));
            std::vector<std::pair<std::string, VariablesPtr>> one{{name, snapshot}};
            auto refused = co_await store_->store_readings(std::move(one), store_->now());
            if (!refused.empty())
                co_return make_error(StateErrc::over_cache_cap,
                                     "The variables of UPS '" + name + "' (" +
                                         std::to_string(refused.front().bytes) +
                                         " bytes) do not fit in what " + server.host + ":" +
                                         std::to_string(server.port) +
                                         " may cache (max_cache_bytes " +
                                         std::to_string(server.max_cache_bytes) + ")");
            co_return UpsReading{server.host, std::move(snapshot), false};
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
        if (auto s = upstream::silence_of(e); s != Silence::none) {
            std::vector<std::pair<std::string, Silence>> silent{{name, s}};
            co_await store_->mark_silent(std::move(silent), store_->now());
        }
        turn->disconnect();
        co_return e;
    }
}

struct UpstreamSync::UnitTurn {
    UnitSource source;
    upstream::Session::Turn turn;
};

Task<Result<UpstreamSync::UnitTurn>> UpstreamSync::unit_turn(const std::string& name) {
    auto source = co_await store_->source_of(name);
    if (!source) co_return make_error(StateErrc::unknown_device, "UPS '" + name + "' not found");
    if (source->server >= servers_.size())
        co_return make_error(StateErrc::no_session,
                             "Client not found for server index " + std::to_string(source->server));
    auto turn = co_await servers_[source->server]->session.take_turn();
    if (!turn) co_return turn.take_error();
    if (auto r = co_await turn->ensure_connected(); !r) co_return r.take_error();
    co_return UnitTurn{std::move(*source), std::move(*turn)};
}

namespace {

// Sends `line` and returns its reply; once more on a fresh connection when
// the old one had gone stale. Only for requests that may run twice.
Task<Result<upstream::PassedReply>> ask_renewing(upstream::Session::Turn& turn, std::string line) {
    for (int attempt = 1;; ++attempt) {
        auto reply = co_await turn.pass_on(line);
        if (reply) co_return reply;
        Error e = reply.take_error();
        if (attempt < 2 && upstream::worth_reconnecting(e.code)) {
            if (auto r = co_await turn.reconnect(); !r) co_return r.take_error();
            continue;
        }
        turn.disconnect();
        co_return e;
    }
}

}  // namespace

Task<Result<std::vector<std::string>>> UpstreamSync::pass_on(
    std::string name, std::function<std::string(std::string_view)> request) {
    auto unit = co_await unit_turn(name);
    if (!unit) co_return unit.take_error();
    auto reply = co_await ask_renewing(unit->turn, request(unit->source.upstream_name));
    if (!reply) co_return reply.take_error();
    co_return std::move(reply->lines);
}

Task<Result<std::vector<std::vector<std::string>>>> UpstreamSync::send_once(
    std::string name, std::function<std::vector<std::string>(std::string_view)> requests) {
    auto unit = co_await unit_turn(name);
    if (!unit) co_return unit.take_error();
    auto& turn = unit->turn;
    // GET TRACKING changes nothing: it shows whether the connection still
    // works before anything that must not be repeated is sent.
    if (auto probe = co_await ask_renewing(turn, "GET TRACKING"); !probe)
        co_return probe.take_error();
    std::vector<std::vector<std::string>> replies;
    for (const auto& line : requests(unit->source.upstream_name)) {
        auto reply = co_await turn.pass_on(line);
        if (!reply) {
            turn.disconnect();
            Error e = reply.take_error();
            e.message = "no reply after the request was sent (it may have run): " + e.message;
            co_return e;
        }
        replies.push_back(std::move(reply->lines));
    }
    co_return replies;
}

Task<void> UpstreamSync::list_and_fetch(std::size_t index) {
    // Every failure kind (no connection, no answer in time, ERR or garbage
    // to LIST UPS) goes through the server's retry policy: one line when the
    // server starts failing, then at most one per back-off step carrying the
    // count, and one when it answers again. The rest goes to debug.
    auto& log = log::state();
    const auto& server = config_.nut_servers[index];
    Server& self = *servers_[index];
    auto turn = co_await self.session.take_turn();
    if (!turn) {
        // As in the lookup: a server that left someone else unanswered
        // while this poll waited for it is skipped this time.
        log.log(failing(index) ? spdlog::level::debug : spdlog::level::err,
                "Refresh: Skipped {}:{}: {} (while this cycle waited its turn)", server.host,
                server.port, turn.error().message);
        co_return;
    }
    // `announced`: the line before a reconnection was the start's line.
    const auto failed = [&](std::string_view what, const std::string& reason, bool announced) {
        const auto n = note_failure(index, reason);
        if (n <= 1)
            log.log(announced ? spdlog::level::debug : level_for(n), "{}{}:{}: {}", what,
                    server.host, server.port, reason);
        else
            log.error("{}{}:{}: {} (still failing: {} failed attempts)", what, server.host,
                      server.port, reason, n);
    };
    if (!turn->connected()) {
        if (auto r = co_await turn->ensure_connected(); !r) {
            failed("Refresh: Failed to connect to ", r.error().message, false);
            co_return;
        }
    }
    auto list = co_await turn->list_ups();
    if (!list) {
        // The connection may have been dropped by the server while idle, or
        // the reply garbled: one more LIST UPS on a fresh connection. When
        // that fails too the server counts as failing; a server already
        // failing is not announced again here.
        const bool announced = !failing(index);
        log.log(announced ? spdlog::level::err : spdlog::level::debug,
                "Refresh: LIST UPS failed on {}:{}: {}. Reconnecting...", server.host, server.port,
                list.error().message);
        if (auto r = co_await turn->reconnect(); !r) {
            failed("Refresh: Failed to connect to ", r.error().message, announced);
            co_return;
        }
        list = co_await turn->list_ups();
        if (!list) {
            failed("Refresh: LIST UPS failed on ", list.error().message, announced);
            co_return;
        }
    }
    if (const auto n = note_success(index); n != 0)
        log.info("Refresh: {}:{} answers again (after {} failed attempts)", server.host,
                 server.port, n);
    const auto units = co_await record_listing(index, std::move(*list));
    // Units are read in batches whose replies are held at once: a batch is
    // kept to about a quarter of the cap by the size of the units read so
    // far. A unit whose variables do not fit beside the others' is not
    // cached (its old entry goes; the store decides), and the next units
    // are still read.
    const std::uint64_t budget = server.max_cache_bytes;
    const std::uint64_t batch_bytes = std::max<std::uint64_t>(budget / 4, 1u << 20);
    std::uint64_t seen_bytes = 0;
    std::uint64_t seen_units = 0;
    // What arrived before a failure is stored, in one write.
    std::vector<std::pair<std::string, VariablesPtr>> readings;
    std::vector<std::pair<std::string, Silence>> silent;
    std::uint64_t planned = 0;  // the bytes of `readings`
    std::vector<RefusedReading> early_refused;
    std::vector<std::string> forget;  // their entries go
    // A unit's failure is logged when it starts and when it ends.
    std::set<std::string> still_failing;
    std::size_t reached = 0;  // units asked and answered in step
    bool broken = false;
    while (reached < units.size() && !broken) {
        std::size_t batch = 4;
        if (seen_units != 0)
            batch = std::clamp<std::uint64_t>(
                batch_bytes / std::max<std::uint64_t>(seen_bytes / seen_units, 1), 1, 32);
        batch = std::min(batch, units.size() - reached);
        std::vector<std::string> names;
        for (std::size_t j = reached; j < reached + batch; ++j) names.push_back(units[j].first);
        auto all_vars = co_await turn->list_vars(names);
        for (std::size_t k = 0; k < all_vars.size() && !broken; ++k, ++reached) {
            const std::string& upstream_name = units[reached].first;
            const std::string& name = units[reached].second;
            if (!all_vars[k]) {
                const bool known = self.failing_units.contains(upstream_name);
                still_failing.insert(upstream_name);
                log.log(known ? spdlog::level::debug : spdlog::level::warn,
                        "Failed to fetch vars for {} on {}:{}: {}", name, server.host, server.port,
                        all_vars[k].error().message);
                if (auto* o = store_->observer())
                    o->reading_failed(name, all_vars[k].error().message);
                // The server's word that it has no data for this unit: the
                // unit reads as silent, the connection and the other units
                // go on.
                if (auto s = upstream::silence_of(all_vars[k].error()); s != Silence::none) {
                    silent.emplace_back(name, s);
                    continue;
                }
                turn->disconnect();
                broken = true;
                break;
            }
            if (self.failing_units.contains(upstream_name))
                log.info("Vars for {} on {}:{} are fetched again", name, server.host, server.port);
            const std::uint64_t bytes = cached_bytes(*all_vars[k]);
            seen_bytes += bytes;
            ++seen_units;
            // A unit that cannot fit beside the ones before it is let go at
            // once, so that a poll holds at most the cap and one batch; its
            // old entry goes with the write.
            if (planned + bytes > budget) {
                early_refused.push_back({name, index, bytes});
                forget.push_back(name);
                continue;
            }
            planned += bytes;
            readings.emplace_back(name,
                                  std::make_shared<const UpsVariables>(std::move(*all_vars[k])));
        }
        // A list cut short by a broken connection.
        if (all_vars.size() < names.size()) broken = true;
    }
    // The units not asked keep their state.
    for (std::size_t j = reached; j < units.size(); ++j)
        if (self.failing_units.contains(units[j].first)) still_failing.insert(units[j].first);
    self.failing_units = std::move(still_failing);
    const auto fetched_at = store_->now();
    auto refused = co_await store_->store_readings(std::move(readings), fetched_at);
    co_await store_->mark_silent(std::move(silent), fetched_at);
    if (!forget.empty()) co_await store_->forget_readings(std::move(forget));
    refused.insert(refused.end(), early_refused.begin(), early_refused.end());
    // Logged when the cap starts leaving units out and when it stops.
    if (!refused.empty() && !self.over_byte_cap) {
        std::vector<std::string> shown;
        for (const auto& r : refused)
            shown.push_back(r.name + " (" + std::to_string(r.bytes) + " bytes)");
        log.error(
            "{}:{}: the variables of {} units do not fit in its max_cache_bytes ({}); they are "
            "not served until they fit: {}",
            server.host, server.port, refused.size(), budget, some_of(shown));
    } else if (refused.empty() && self.over_byte_cap && !broken) {
        const auto held = co_await store_->cached_bytes_of(index);
        log.info("{}:{}: every unit fits in its max_cache_bytes again ({} of {} bytes)",
                 server.host, server.port, held, budget);
    }
    if (!refused.empty() || !broken) self.over_byte_cap = !refused.empty();
    // A reader on another thread lets go of the old entries at its next
    // read (each keeps the view it last read), so the trim is repeated at
    // the next polls too.
    if (const auto freed = store_->take_freed_bytes(); freed >= kTrimAfterBytes) {
        log.debug("{}:{}: {} cached bytes freed; returning free memory to the system", server.host,
                  server.port, freed);
        trims_left_.store(kTrimPolls, std::memory_order_relaxed);
    }
    if (trims_left_.load(std::memory_order_relaxed) > 0) {
        trims_left_.fetch_sub(1, std::memory_order_relaxed);
        malloc_trim(0);
    }
}

Task<void> UpstreamSync::refresh_all(Clock::time_point deadline) {
    auto& log = log::state();
    log.debug("Starting cache refresh cycle...");
    const auto started = Clock::now();
    std::vector<Task<void>> tasks;
    for (std::size_t index = 0; index < servers_.size(); ++index) {
        // A server never listed is asked on its back-off, not every cycle;
        // one still busy with an earlier refresh is not asked twice.
        if (servers_[index]->refreshing || !attempt_due(index)) continue;
        servers_[index]->refreshing = true;
        tasks.push_back([](std::shared_ptr<UpstreamSync> self, std::size_t i) -> Task<void> {
            Server& s = *self->servers_[i];
            // A poll of the server in progress is shared rather than repeated.
            const auto before = s.polls_done.load(std::memory_order_relaxed);
            {
                auto guard = co_await s.poll_mutex.lock();
                if (s.polls_done.load(std::memory_order_relaxed) == before)
                    co_await self->list_and_fetch(i);
            }
            s.refreshing = false;
        }(shared_from_this(), index));
    }
    co_await run_together(upstream_, std::move(tasks), deadline);
    // Late: still busy at the deadline. Logged when a server becomes late
    // and when it is in time again, not at every refresh.
    for (std::size_t index = 0; index < servers_.size(); ++index) {
        const auto& server = config_.nut_servers[index];
        const bool late = servers_[index]->refreshing;
        bool was_late;
        {
            std::lock_guard lk(policy_mutex_);
            was_late = std::exchange(servers_[index]->late, late);
        }
        if (late && !was_late)
            log.warn(
                "Refresh: {}:{} did not answer within {} ms; left to finish on its own",
                server.host, server.port,
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - started).count());
        else if (!late && was_late)
            log.info("Refresh: {}:{} answers in time again", server.host, server.port);
    }
    log.debug("Cache refresh complete.");
}

Task<void> UpstreamSync::poll(std::size_t index) {
    auto guard = co_await servers_[index]->poll_mutex.lock();
    co_await poll_locked(index);
}

Task<void> UpstreamSync::poll_locked(std::size_t index) {
    auto& log = log::state();
    log.debug("Starting cache refresh cycle...");
    // A server never listed is asked on its back-off, not every poll.
    if (attempt_due(index)) co_await list_and_fetch(index);
    servers_[index]->polls_done.fetch_add(1, std::memory_order_relaxed);
    log.debug("Cache refresh complete.");
}

Task<void> UpstreamSync::refresh_unless_polled() {
    std::vector<Task<void>> tasks;
    for (std::size_t index = 0; index < servers_.size(); ++index)
        tasks.push_back([](std::shared_ptr<UpstreamSync> self, std::size_t i) -> Task<void> {
            Server& s = *self->servers_[i];
            const auto before = s.polls_done.load(std::memory_order_relaxed);
            auto guard = co_await s.poll_mutex.lock();
            // A poll that ended while this reader waited has filled the
            // cache as far as the server allows: another now would repeat it.
            if (s.polls_done.load(std::memory_order_relaxed) != before) co_return;
            co_await self->poll_locked(i);
        }(shared_from_this(), index));
    co_await run_together(upstream_, std::move(tasks), Clock::time_point::max());
}

Task<void> UpstreamSync::poll_loop(std::size_t index, std::uint64_t normal_secs,
                                   std::uint64_t alert_secs) {
    asio::steady_timer timer(upstream_);
    for (;;) {
        co_await poll(index);
        const bool alert = co_await store_->has_alert();
        timer.expires_after(std::chrono::seconds(alert ? alert_secs : normal_secs));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

Task<void> UpstreamSync::poll_forever(std::uint64_t normal_secs, std::uint64_t alert_secs) {
    std::vector<Task<void>> loops;
    for (std::size_t index = 0; index < servers_.size(); ++index)
        loops.push_back([](std::shared_ptr<UpstreamSync> self, std::size_t i, std::uint64_t n,
                           std::uint64_t a) -> Task<void> {
            co_await self->poll_loop(i, n, a);
        }(shared_from_this(), index, normal_secs, alert_secs));
    co_await run_together(upstream_, std::move(loops), Clock::time_point::max());
}

Task<std::optional<Clock::duration>> UpstreamSync::retry_unlisted() {
    std::vector<Task<void>> tasks;
    for (std::size_t index = 0; index < servers_.size(); ++index) {
        if (listed(index) || !attempt_due(index)) continue;
        tasks.push_back([](std::shared_ptr<UpstreamSync> self, std::size_t i) -> Task<void> {
            co_await self->list_and_fetch(i);
        }(shared_from_this(), index));
    }
    co_await run_together(upstream_, std::move(tasks), Clock::time_point::max());
    std::optional<Clock::duration> next;
    const auto t = store_->now();
    std::lock_guard lk(policy_mutex_);
    for (const auto& s : servers_) {
        if (s->listed) continue;
        const auto wait = std::max<Clock::duration>(s->policy.next_attempt() - t, {});
        next = next ? std::min(*next, wait) : wait;
    }
    co_return next;
}

Task<void> UpstreamSync::retry_unlisted_forever() {
    // Each server on its own: one that hangs does not hold back the others.
    std::vector<Task<void>> loops;
    for (std::size_t index = 0; index < servers_.size(); ++index)
        loops.push_back([](std::shared_ptr<UpstreamSync> self, std::size_t i) -> Task<void> {
            asio::steady_timer timer(self->upstream_);
            while (!self->listed(i)) {
                if (self->attempt_due(i)) co_await self->list_and_fetch(i);
                if (self->listed(i)) break;
                Clock::time_point next;
                {
                    std::lock_guard lk(self->policy_mutex_);
                    next = self->servers_[i]->policy.next_attempt();
                }
                const auto wait = std::max<Clock::duration>(next - self->store_->now(),
                                                            std::chrono::milliseconds(100));
                timer.expires_after(wait);
                co_await timer.async_wait(asio::use_awaitable);
            }
        }(shared_from_this(), index));
    co_await run_together(upstream_, std::move(loops), Clock::time_point::max());
}

Task<bool> run_together(Executor ex, std::vector<Task<void>> tasks, Clock::time_point deadline) {
    struct Join {
        explicit Join(Executor e, std::size_t n) : done(e), left(n) {}
        asio::steady_timer done;
        std::size_t left;
    };
    if (tasks.empty()) co_return true;
    auto join = std::make_shared<Join>(ex, tasks.size());
    join->done.expires_at(deadline);
    for (auto& task : tasks)
        asio::co_spawn(ex, std::move(task), [join](std::exception_ptr e) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    log::state().error("A server's task ended with an exception: {}", ex.what());
                } catch (...) {
                    log::state().error("A server's task ended with an exception");
                }
            }
            // Moving the expiry cancels the wait, and a wait not yet begun
            // ends at once.
            if (--join->left == 0) join->done.expires_at(Clock::time_point::min());
        });
    if (join->left != 0) {
        boost::system::error_code ec;
        co_await join->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return join->left == 0;
}

}  // namespace vh
