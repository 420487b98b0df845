#pragma once
// Notifications: every history event a target wants is POSTed to it as
// JSON (or its template's body), signed when it has a secret.
//
// The notifier reads committed events from an EventSource, turns them into
// deliveries kept in the service's database (table notify_deliveries, with
// the last event handled in notify_cursor, both written in one transaction),
// and runs one delivery task per target: in order, retried with back-off
// until delivered or out of attempts, so delivery is at least once across
// restarts and crashes. A target's queue is bounded; a slow or dead
// receiver holds up only its own queue.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "history/event.hpp"
#include "store/store.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace vh::history {
class Recorder;
}

namespace vh::notify {

// Where events come from: the history in the service, a fake in tests.
class EventSource {
  public:
    virtual ~EventSource() = default;
    // Returns when events may have been committed since the last call, or
    // after `wait` at the latest. Runs on the notifier's executor.
    virtual Task<void> wait_for_events(std::chrono::milliseconds wait) = 0;
    // Committed events with ids above `id`, oldest first.
    virtual Task<Result<std::vector<history::Event>>> events_after(std::int64_t id,
                                                                   std::size_t limit) = 0;
    // The newest committed event's id (0: none), for a first start.
    virtual Task<Result<std::int64_t>> last_event_id() = 0;
    // The tags of an event's source (its server's tags, a virtual UPS's tag).
    virtual std::vector<std::string> tags_of(const history::Event& e) const = 0;
};

// The history as a source.
std::shared_ptr<EventSource> history_source(std::shared_ptr<history::Recorder> recorder,
                                            const Settings& settings);

// Checks what reading the configuration cannot: URLs (none may reach the
// gateway's own listeners; names are resolved, within a bound, when the
// port is one of them), kind names, templates, unique names, and that the
// history is kept. The message names
// the setting, as the configuration's other errors do.
Result<void> check_config(const Settings& settings);

struct TargetStatus {
    std::string name;
    std::string url;  // scheme, host and port only (the path may be a credential)
    std::uint64_t delivered = 0;
    std::uint64_t failed = 0;   // given up after the last attempt
    std::uint64_t retried = 0;  // attempts that failed and were retried
    std::uint64_t dropped = 0;  // pushed out of a full queue
    std::size_t queued = 0;
    std::optional<std::chrono::system_clock::time_point> last_success;
    std::optional<std::chrono::system_clock::time_point> last_failure;
    std::string last_error;  // of the latest failed attempt
    // "ok" (the latest attempt succeeded or none was made), "retrying",
    // "failing" (the latest delivery was given up).
    std::string health;
};

// The receiver's answer to the test button.
struct TestAnswer {
    bool busy = false;  // another test of the target is on its way: none sent
    bool delivered = false;
    unsigned status = 0;  // HTTP status; 0: no answer
    std::string error;    // why not delivered
    std::string body;     // the start of the receiver's answer
    std::chrono::milliseconds elapsed{0};
};

class Notifier : public std::enable_shared_from_this<Notifier> {
  public:
    // `settings` must have passed check_config.
    Notifier(Executor ex, std::shared_ptr<store::Database> db, std::shared_ptr<EventSource> source,
             const Settings& settings);
    ~Notifier();

    // Brings its tables up to date and loads the pending deliveries
    // (blocking, for start-up), then starts the tasks on the executor.
    void start();
    // The tasks end soon (pending deliveries stay in the store).
    void stop();

    bool enabled() const;
    std::vector<TargetStatus> status() const;
    // Sends a test notification to `target` now, outside its queue and
    // outside the history; one at a time per target (a second one while
    // the first is on its way is answered `busy`). Null when there is no
    // such target.
    Task<std::optional<TestAnswer>> test(std::string target);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace vh::notify
