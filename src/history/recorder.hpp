#pragma once
// The gateway's memory: observes the state, derives events, samples the
// configured variables, keeps both in the database (tables events, series,
// samples, samples_1m_live, samples_1m, samples_1h, history_sources,
// history_units), prunes them by age and size in the background, answers
// queries, and hands every committed event to the live subscribers (the
// event stream).
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "history/derive.hpp"
#include "history/event.hpp"
#include "history/sample_writer.hpp"
#include "history/series.hpp"
#include "state/observer.hpp"
#include "store/store.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace vh::history {

struct EventQuery {
    std::optional<std::string> unit;
    std::optional<std::string> virtual_ups;
    std::optional<EventKind> kind;
    std::optional<TimeMs> since;            // inclusive
    std::optional<TimeMs> until;            // exclusive
    std::optional<std::int64_t> before_id;  // the cursor: ids below it
    std::size_t limit = 100;
};
inline constexpr std::size_t kMaxEventPage = 1000;

struct EventPage {
    std::vector<Event> events;                // newest first
    std::optional<std::int64_t> next_cursor;  // more may follow below this id
};

struct SeriesQuery {
    std::string unit;
    std::string var;
    TimeMs since = 0;
    TimeMs until = 0;
    TimeMs step = 0;  // 0: chosen from the range
};
inline constexpr std::size_t kMaxSeriesPoints = 2000;

struct Series {
    TimeMs step = 0;  // the bucket width used (0: raw samples)
    std::vector<Point> points;
};

// A unit or virtual UPS as the dashboard shows it now.
struct Overview {
    struct Unit {
        std::string name;
        std::string status;
        Readings readings;
        bool comm_lost = false;
    };
    struct Virtual {
        std::string name;
        std::string verdict;
        std::string status;
        Readings readings;
    };
    std::vector<Virtual> virtual_ups;
    std::vector<Unit> units;
};

// One live reader of the event stream. Events are queued as they commit;
// a reader that falls far behind is told so (it reads the rest from the
// store).
class Subscription : public std::enable_shared_from_this<Subscription> {
  public:
    explicit Subscription(Executor ex) : timer_(ex) {}
    // Waits at most `wait` for committed events; empty when none came.
    // Call from the executor given at construction only.
    Task<std::vector<Event>> next(std::chrono::milliseconds wait);
    bool overflowed() const;
    // Ends a wait in next(); the subscription may be dropped right after.
    void cancel();

  private:
    friend class Recorder;
    void deliver(const std::vector<Event>& events, std::shared_ptr<Subscription> self);

    mutable std::mutex mu_;
    std::deque<Event> queue_;
    bool overflow_ = false;
    bool cancelled_ = false;
    asio::steady_timer timer_;
};

class Recorder final : public StateObserver, public std::enable_shared_from_this<Recorder> {
  public:
    using Clock = std::function<TimeMs()>;
    // `clock` gives the time of every observation, query and retention pass.
    Recorder(std::shared_ptr<store::Database> db, const Settings& settings, Clock clock = now_ms);
    // Lets the observations queued so far finish.
    ~Recorder() override;

    // Brings the tables up to date and loads what the last run left (open
    // outages, last statuses, the units present); blocking, for start-up.
    // Records gateway_start.
    void start();
    // Records gateway_stop and waits (bounded) for the writes.
    void stop();
    // Waits (at most `limit`) until what was observed before the call is
    // derived and handed to the store. False on time-out.
    bool wait_derived(std::chrono::milliseconds limit);
    // The same, and until those writes committed or failed.
    bool flush(std::chrono::milliseconds limit);
    // Background retention every `every`, on the given executor's loop.
    Task<void> run_maintenance(std::chrono::seconds every);
    // One retention pass now; resumes once committed.
    Task<Result<void>> maintain();

    // StateObserver: each call takes the time and queues the rest.
    void readings_stored(std::vector<std::pair<std::string, VariablesPtr>> units) override;
    void reading_failed(const std::string& unit, const std::string& reason) override;
    void server_reachability(std::size_t index, bool reachable, const std::string& reason,
                             const Outage& outage) override;
    void inventory_installed(
        const std::vector<std::optional<std::vector<std::string>>>& units_per_server,
        const TagMap& tags) override;
    void fsd_set(const FsdLatch& latch) override;
    void fsd_released(const FsdLatch& latch, const std::string& why) override;

    // Queries, answered on the store's reader thread.
    Task<Result<EventPage>> events(EventQuery query);
    Task<Result<std::vector<Event>>> events_after(std::int64_t id, std::size_t limit);
    Task<Result<Series>> series(SeriesQuery query);
    Overview overview() const;

    // A live reader of committed events; null when too many read already.
    std::shared_ptr<Subscription> subscribe(Executor ex);
    void unsubscribe(const std::shared_ptr<Subscription>& s);

    // The tags whose members include `unit`, as the latest inventory has them.
    std::vector<std::string> unit_tags(const std::string& unit) const;

    // Events recorded by this run, per kind (kAllKinds order).
    std::vector<std::uint64_t> counts() const;
    store::Health store_health() const { return db_->health(); }
    const HistoryConfig& config() const { return config_; }
    bool enabled() const { return config_.enabled; }

  private:
    // Runs `work` on the history's thread, after what was queued before:
    // at once when `now`, else kObservationDelay after the first work of a
    // batch was queued.
    void observe(std::function<void()> work, bool now = false);
    void take_observed();
    // A virtual UPS as judged on its members' readings of one poll.
    struct Judged {
        std::string verdict;  // empty: no members
        std::string status;
        Readings readings;
    };
    void derive_readings(const std::vector<std::pair<std::string, VariablesPtr>>& units,
                         const std::vector<Judged>& judged, TimeMs t);
    void derive_inventory(const std::vector<std::optional<std::vector<std::string>>>& per_server,
                          TimeMs t);
    // Caller holds mu_: counts, then the write (queued in derivation order).
    void record(std::vector<Event> events, std::vector<Sample> samples,
                std::function<Result<void>(store::Db&)> extra = {});
    void record_locked(std::vector<Event>& events);
    // A server's comm_lost or comm_restored, once per outage.
    void note_server_reachable(Event e);
    std::string server_key(std::size_t index) const;
    void record_fsd(const FsdLatch& latch, EventKind kind, std::string detail);

    std::shared_ptr<store::Database> db_;
    const HistoryConfig config_;
    const Clock clock_;
    const std::vector<NutServerSettings> servers_;
    const std::vector<VirtualUpsConfig> virtual_ups_;

    mutable std::mutex mu_;
    std::int64_t next_id_ = 1;
    std::map<std::string, std::string> status_;   // unit -> last ups.status
    std::map<std::string, std::string> vstatus_;  // virtual UPS -> last status
    std::map<std::string, std::string> verdict_;  // virtual UPS -> last verdict
    std::map<std::string, OpenOutage> outages_;   // unit -> open outage
    std::map<std::string, VariablesPtr> latest_;  // unit -> latest variables
    std::map<std::string, std::string> present_;  // unit -> "host:port"
    std::map<std::string, TimeMs> comm_lost_;     // unit -> when its readings failed
    std::map<std::string, TimeMs> server_lost_;   // "host:port" -> when it stopped answering
    std::set<std::string> lost_before_start_;     // ... in an earlier run
    // Units never read since their readings failed, or since their server
    // stopped answering: a virtual UPS is judged only once each of its
    // members has been read or is known unreadable.
    std::set<std::string> unreadable_;
    std::map<std::string, std::string> out_of_reach_;  // unit -> "host:port"
    TagMap tags_;
    std::vector<std::uint64_t> counts_;

    std::mutex subs_mu_;
    std::vector<std::shared_ptr<Subscription>> subs_;

    const std::shared_ptr<SampleWriter> samples_ = std::make_shared<SampleWriter>();

    // The state's observations become events and samples on a thread of
    // the history's own, in the order they were made, a moment later: a
    // poll pays for handing its readings over, and the work (parsing,
    // deriving, letting go of the readings before) is done once the poll is
    // over rather than beside it. Absent while off.
    static constexpr std::chrono::milliseconds kObservationDelay{100};
    std::mutex observed_mu_;
    std::vector<std::function<void()>> observed_;
    bool take_scheduled_ = false;
    std::optional<asio::thread_pool> observer_;
    std::optional<asio::steady_timer> take_timer_;  // on observer_'s thread only
    std::atomic<std::size_t> queued_readings_{0};
    std::atomic<std::uint64_t> dropped_readings_{0};
    // Polls' samples handed to the store and not yet committed; beyond a
    // bound (a disk that stalls) a poll's samples are not kept.
    const std::shared_ptr<std::atomic<std::size_t>> unfinished_sample_writes_ =
        std::make_shared<std::atomic<std::size_t>>(0);
    std::uint64_t dropped_samples_ = 0;  // under mu_
};

}  // namespace vh::history
