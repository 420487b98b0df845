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
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
// Each connection carries its own entry, so a request costs no allocation:
// going idle moves the entry to the back under the owner's lock; getting busy
// only sets a flag, without the lock, and the busy entries ahead are dropped
// when a victim is looked for. Not thread-safe apart from mark_busy: its
// owner locks.
class IdleQueue {
  public:
    using Clock = std::chrono::steady_clock;

    // One connection's place in the queue. Stays put while queued.
    class Entry {
      public:
        explicit Entry(std::uint64_t id = 0) : id_(id) {}
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        std::uint64_t id() const { return id_; }
        void set_id(std::uint64_t id) { id_ = id; }

      private:
        friend class IdleQueue;
        std::uint64_t id_;
        Entry* prev_ = nullptr;
        Entry* next_ = nullptr;
        bool queued_ = false;
        std::atomic<bool> busy_{true};
        Clock::time_point since_{};
    };

    // `entry` waits for a request from `now` on; one still waiting since
    // its last mark keeps its earlier time.
    void mark_idle(Entry& entry, Clock::time_point now);
    // `entry` is busy. Needs no lock: the only call that may race with the
    // others, from the connection's own thread.
    static void mark_busy(Entry& entry) { entry.busy_.store(true, std::memory_order_relaxed); }
    // `entry` leaves the queue (its connection ends); no-op if not queued.
    void remove(Entry& entry);
    // The connection that has waited longest, if it has waited at least
    // `grace`; it leaves the queue, so it is chosen only once.
    std::optional<std::uint64_t> take_oldest(Clock::time_point now, Clock::duration grace);
    // Entries queued, busy ones not yet dropped included.
    std::size_t size() const { return size_; }

  private:
    void unlink(Entry& entry);
    Entry* head_ = nullptr;
    Entry* tail_ = nullptr;
    std::size_t size_ = 0;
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
