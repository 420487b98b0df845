#pragma once
// A cap on concurrent client connections, and the log lines that report
// refusals without writing one line per refused client under a flood. Both
// know nothing of sockets: a listener asks for a slot per accepted client,
// keeps it for the life of the connection, and refuses the client when there
// is none.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vh::net {

// Counts connections against a fixed maximum. Thread-safe: slots are taken on
// the listener and given back from whichever thread ends the connection.
class ConnectionLimit {
  public:
    explicit ConnectionLimit(std::size_t max);

    // Holds one connection's place until destroyed (or moved from).
    class Slot {
      public:
        Slot() = default;
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();

      private:
        friend class ConnectionLimit;
        explicit Slot(std::shared_ptr<ConnectionLimit> owner);
        void release() noexcept;
        std::shared_ptr<ConnectionLimit> owner_;
    };

    // A slot, or nothing when `max` connections hold one already. The limit
    // must be owned by a shared_ptr (slots keep it alive).
    static std::optional<Slot> try_acquire(const std::shared_ptr<ConnectionLimit>& limit);
    // A slot even at the maximum, for a client that takes the place of a
    // connection being closed to make room: the count is one over until that
    // connection has ended, which it does as soon as its strand runs.
    static Slot acquire_replacing(const std::shared_ptr<ConnectionLimit>& limit);

    std::size_t max() const { return max_; }
    std::size_t in_use() const;

  private:
    const std::size_t max_;
    std::atomic<std::size_t> count_{0};
};

// The largest number of connections one listener may hold that leaves the
// rest of the service (the other listener, upstream connections, log file)
// descriptors to work with: the configured cap, but at most half of the
// process's descriptor limit.
std::size_t connection_cap(std::uint64_t configured, std::uint64_t descriptor_limit);

// Decides which refusals are logged: the first one at once, then at most one
// line per `interval`, each carrying the number refused since the line before.
// Not thread-safe: used by the one listener that refuses.
class RefusalLog {
  public:
    using Clock = std::chrono::steady_clock;

    // `subject` starts each line ("NUT Emulator").
    explicit RefusalLog(std::string subject, Clock::duration interval = std::chrono::seconds(10));

    // A client from `peer` was refused at the limit `max`: the line to log
    // now, if any.
    std::optional<std::string> refused(Clock::time_point now, std::string_view peer,
                                       std::size_t max);
    // A client was accepted: a summary of the refusals not reported yet, once
    // the interval since the last line has passed.
    std::optional<std::string> accepted(Clock::time_point now, std::size_t max);

  private:
    std::string subject_;
    Clock::duration interval_;
    std::optional<Clock::time_point> last_line_;
    std::uint64_t unreported_ = 0;
};

// How long a connection must have waited for a request before it may be
// closed to make room for a newcomer at the cap. Long enough that a client in
// the middle of an exchange, or one polling every second, is not the victim;
// a client that connected and never asked for anything soon qualifies.
inline constexpr std::chrono::seconds kEvictionGrace{1};

// The connections waiting for a request, longest-waiting first, so that the
// one to close at the cap is found in constant time however many are open.
// Not thread-safe: its owner locks.
class IdleQueue {
  public:
    using Clock = std::chrono::steady_clock;

    // `id` waits for a request from `now` on; a connection already waiting
    // keeps its earlier time.
    void mark_idle(std::uint64_t id, Clock::time_point now);
    // `id` is busy (or gone).
    void mark_busy(std::uint64_t id);
    // The connection that has waited longest, if it has waited at least
    // `grace`; it leaves the queue, so it is chosen only once.
    std::optional<std::uint64_t> take_oldest(Clock::time_point now, Clock::duration grace);
    std::size_t size() const { return order_.size(); }

  private:
    struct Waiting {
        std::uint64_t id;
        Clock::time_point since;
    };
    std::list<Waiting> order_;  // oldest first: times only grow
    std::unordered_map<std::uint64_t, std::list<Waiting>::iterator> where_;
};

// Decides which evictions are logged, like RefusalLog: the first at once, then
// at most one line per `interval` with the number closed since the line before.
class EvictionLog {
  public:
    using Clock = std::chrono::steady_clock;
    explicit EvictionLog(std::string subject, Clock::duration interval = std::chrono::seconds(10));
    // The longest-idle connection was closed to admit `peer` at the limit `max`.
    std::optional<std::string> evicted(Clock::time_point now, std::string_view peer,
                                       std::size_t max);

  private:
    std::string subject_;
    Clock::duration interval_;
    std::optional<Clock::time_point> last_line_;
    std::uint64_t unreported_ = 0;
};

}  // namespace vh::net
