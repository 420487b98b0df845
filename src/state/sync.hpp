#pragma once
// The upstream sync: keeps the store in step with the upstream servers.
// One session per configured server; each server is listed, fetched and
// retried by a task of its own, so a server that is slow or hung delays
// nobody else. Every exchange runs on the upstream loop given at
// construction; callers on other loops hop there (see AppState).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "model/ups.hpp"
#include "state/inventory.hpp"
#include "state/registry.hpp"
#include "state/store.hpp"
#include "util/async.hpp"
#include "util/async_lock.hpp"
#include "util/result.hpp"

namespace vh {

namespace upstream {
class Session;
struct ServerAddress;
}  // namespace upstream
namespace store {
class Database;
}

// Where a configured server is and how to log in to it.
upstream::ServerAddress server_address(const NutServerSettings& s);

// When a failing server is asked again and when its failure is logged: one
// line when failing starts, then at most one per step; the step starts at
// `base` and doubles up to `max`. A server that answers again starts over.
class RetryPolicy {
  public:
    explicit RetryPolicy(Clock::duration base,
                         Clock::duration max = std::chrono::seconds(60)) noexcept;
    // A failed attempt at `t`: whether it is worth a log line.
    bool failed(Clock::time_point t);
    // An answer: whether the server had been failing (worth a line too).
    bool succeeded();
    bool failing() const { return failing_; }
    // When the failing started (valid while failing and until the next start).
    Clock::time_point failing_since() const { return since_; }
    // Failed attempts since failing started (kept until the next start).
    std::uint64_t failures() const { return failures_; }
    // Whether the back-off allows an attempt at `t` (always while not failing).
    bool due(Clock::time_point t) const { return !failing_ || t >= next_; }
    Clock::time_point next_attempt() const { return next_; }

  private:
    const Clock::duration base_;
    const Clock::duration max_;
    bool failing_ = false;
    std::uint64_t failures_ = 0;
    Clock::duration step_{};
    Clock::time_point next_{};
    Clock::time_point since_{};
};

class UpstreamSync : public std::enable_shared_from_this<UpstreamSync> {
  public:
    // `db`: where the names given to units are kept (null: in memory only).
    UpstreamSync(Executor upstream, const Settings& config, std::shared_ptr<Store> store,
                 std::shared_ptr<store::Database> db = nullptr);
    ~UpstreamSync();

    const Executor& executor() const { return upstream_; }
    bool connected(std::size_t server) const;
    // Listed, answered its latest refresh in time and is not failing.
    bool up(std::size_t server);
    // Left a request unanswered past its time limit and has not answered
    // since (see upstream::Session::stalled). Any thread.
    bool stalled(std::size_t server) const;
    // Stalled, and its latest request unanswered in time is older than
    // `quiet`: worth asking again for someone who will not wait for it.
    bool stalled_for(std::size_t server, Clock::duration quiet) const;

    // Lists every server once (each on its own, all at once) and installs
    // the inventory in configuration order. Servers that did not answer are
    // asked again on their back-off.
    Task<void> discover();
    // Fetches `name` from its server now and stores what came back.
    Task<Result<UpsReading>> fetch_live(std::string name);
    // Sends the line `request` makes from the unit's upstream name to the
    // unit's server and returns the reply lines as they came (ERR included).
    Task<Result<std::vector<std::string>>> pass_on(
        std::string name, std::function<std::string(std::string_view)> request);
    // Sends the lines `requests` makes from the unit's upstream name to the
    // unit's server, each exactly once, and returns each one's reply lines.
    // A command must not run twice: the connection is tried with a harmless
    // question first (and renewed if it has gone stale), never by repeating
    // a request. An error when the server could not be asked or a reply
    // did not come (its message says whether a request had gone out).
    Task<Result<std::vector<std::vector<std::string>>>> send_once(
        std::string name, std::function<std::vector<std::string>(std::string_view)> requests);
    // Lists and fetches every server at once; returns when all are done or
    // at `deadline`, whichever comes first. A server whose refresh is still
    // running from an earlier call is not asked again meanwhile.
    Task<void> refresh_all(Clock::time_point deadline = Clock::time_point::max());
    // As refresh_all, but a server whose poll ended while this waited for it
    // is not asked again (readers that find the cache empty share a poll).
    Task<void> refresh_unless_polled();
    // Active mode: one poll loop per server, each at the alert pace while a
    // current reading shows a unit off line power. Never returns.
    Task<void> poll_forever(std::uint64_t normal_secs, std::uint64_t alert_secs);
    // Passive mode: asks the servers never listed again, each on its own
    // back-off, until every server has been listed.
    Task<void> retry_unlisted_forever();
    // One round of that: asks the servers whose attempt is due; returns the
    // time until the next is due, or nothing once every server is listed.
    Task<std::optional<Clock::duration>> retry_unlisted();

  private:
    using UnitNames = std::vector<std::pair<std::string, std::string>>;  // (upstream, gateway)
    struct Server;
    struct UnitTurn;  // a unit's source and a connected turn on its server

    // The turn for the unit `name`'s server, connected; an error when the
    // unit is unknown or the server cannot be reached.
    Task<Result<UnitTurn>> unit_turn(const std::string& name);

    // One poll of a server: the poller's, or a reader's that found the
    // cache empty. poll_locked runs with the server's poll_mutex held.
    Task<void> poll(std::size_t index);
    Task<void> poll_locked(std::size_t index);
    Task<void> poll_loop(std::size_t index, std::uint64_t normal_secs, std::uint64_t alert_secs);
    Task<void> list_and_fetch(std::size_t index);
    Task<std::optional<std::vector<std::string>>> discover_one(std::size_t index);
    // Makes `units` the truth for server `index`: units join or leave the
    // inventory (and the cache). Returns the server's units with their names.
    Task<UnitNames> record_listing(std::size_t index, std::vector<std::string> units);
    // The units of a listing the server may offer (its max_units); logs
    // when the cap starts and stops cutting. Caller holds listing_mutex_.
    std::vector<std::string> cap_units(std::size_t index, std::vector<std::string> listed);
    Task<void> install_plan(InventoryPlan plan);
    bool listed(std::size_t index);
    bool attempt_due(std::size_t index);
    // Counts a failed attempt. Returns the failed attempts since the server
    // started failing when this one is worth a log line (1: it starts
    // failing now), else 0.
    std::uint64_t note_failure(std::size_t index, const std::string& reason);
    // Returns the failed attempts before this answer (0: was not failing).
    // The observer hears once per outage: when it starts and when it ends.
    std::uint64_t note_success(std::size_t index);
    bool failing(std::size_t index);

    const Executor upstream_;
    const Settings config_;
    const std::shared_ptr<Store> store_;
    // Index = position in config_.nut_servers; the vector never changes shape.
    std::vector<std::unique_ptr<Server>> servers_;
    // Each server's latest LIST UPS (nullopt: never listed), the names
    // given to units and the units in the installed inventory; changed only
    // under listing_mutex_.
    AsyncMutex listing_mutex_;
    std::vector<std::optional<std::vector<std::string>>> listings_;
    NameRegistry registry_;
    std::set<UnitKey> present_;
    std::vector<UnitNames> unit_names_;  // per server, from the installed plan
    std::mutex policy_mutex_;            // never held across a suspension
    std::atomic<int> trims_left_{0};     // polls that still give free memory back
};

// Runs every task at once on `ex`; returns true once all have ended, or false
// when `deadline` comes first (the rest go on by themselves). An exception
// leaving a task is logged.
Task<bool> run_together(Executor ex, std::vector<Task<void>> tasks, Clock::time_point deadline);

}  // namespace vh
