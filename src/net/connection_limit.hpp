#pragma once
// A cap on concurrent client connections, each source address's share of
// it, the choice of the connection to close to make room, and the log lines
// that report refusals and closes without writing one line per client under a
// flood. None of it knows sockets: a listener asks for a slot per accepted
// client, keeps it for the life of the connection, and makes room or refuses
// the client when there is none.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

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

// Decides which occurrences of one kind of warning (a refused client, a
// connection closed to make room) are logged: the first at once, then at most
// one line per `interval`, each carrying the number not logged since the line
// before. Not thread-safe: used by the one listener that refuses.
class ThrottledLog {
  public:
    using Clock = std::chrono::steady_clock;

    // `subject` starts each line ("NUT Emulator"); `verb` names what happened
    // in the count ("refused": " (3 more refused since the last report)").
    ThrottledLog(std::string subject, std::string verb,
                 Clock::duration interval = std::chrono::seconds(10));

    // One occurrence, `what` saying what happened to whom ("connection limit
    // of 8 reached; refused connection from 127.0.0.1:5000"): the line to log
    // now, if any.
    std::optional<std::string> occurred(Clock::time_point now, std::string_view what);
    // Things are quiet again (a client was accepted): the count of
    // occurrences not logged yet, as "<subject>: <n> more <plural> since the
    // last report", once the interval since the last line has passed.
    std::optional<std::string> summary(Clock::time_point now, std::string_view plural);

  private:
    std::string subject_;
    std::string verb_;
    Clock::duration interval_;
    std::optional<Clock::time_point> last_line_;
    std::uint64_t unreported_ = 0;
};

// Failed TLS handshakes on one listener, logged as the refusals are: the
// first at once, then at most one line per interval with the number not
// logged meanwhile, so a client (or a scanner) failing thousands of
// handshakes costs a few lines. Thread-safe: handshakes end on any worker.
class HandshakeFailures {
  public:
    using Clock = ThrottledLog::Clock;

    // `subject` starts each line ("NUT Emulator").
    explicit HandshakeFailures(std::string subject,
                               Clock::duration interval = std::chrono::seconds(10));

    // The handshake with `peer` failed for `reason`: the line to log now, if any.
    std::optional<std::string> failed(std::string_view peer, std::string_view reason,
                                      Clock::time_point now = Clock::now());
    // One succeeded: the number of failures not logged yet, once the
    // interval since the last line has passed.
    std::optional<std::string> succeeded(Clock::time_point now = Clock::now());

  private:
    std::mutex m_;
    ThrottledLog log_;
};

// Connections per source address: each address may hold a share of the cap,
// so that one host cannot fill the table. Thread-safe: places are given back
// from whichever thread ends the connection.
class SourceShares {
  public:
    explicit SourceShares(std::size_t share) : share_(share) {}

    // Holds one connection's place in its address's share until destroyed.
    class Slot {
      public:
        Slot() = default;
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();

      private:
        friend class SourceShares;
        Slot(std::shared_ptr<SourceShares> owner, std::string source);
        void release() noexcept;
        std::shared_ptr<SourceShares> owner_;
        std::string source_;
    };

    // A place for `source` (any key naming the address), or nothing when it
    // holds its share already. `shares` must be owned by a shared_ptr.
    static std::optional<Slot> try_acquire(const std::shared_ptr<SourceShares>& shares,
                                           const std::string& source);
    // A place even beyond the share, for a client taking the place of a
    // connection from the same address that is being closed.
    static Slot acquire_replacing(const std::shared_ptr<SourceShares>& shares,
                                  const std::string& source);

    std::size_t share() const { return share_; }
    std::size_t held(const std::string& source) const;

  private:
    const std::size_t share_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::size_t> held_;
};

// The share of the cap one address may hold: the configured value (0: half
// the cap), never above the cap, at least 1.
std::size_t source_share(std::uint64_t configured, std::size_t cap);

// How long a connection that never completed a request must have waited
// before it may be closed to make room for a newcomer at the cap: long enough
// for a client in the middle of its first exchange (a TLS handshake, say); a
// client that connected and never asked for anything soon qualifies.
inline constexpr std::chrono::seconds kEvictionGrace{1};

// A connection that has completed a request keeps its place at the cap until
// it has been idle this long, the time after which upsd itself drops a quiet
// client: a poller (upsmon polls every 5 s by default, and after a reconnect
// waits a whole interval before its next poll) is never the victim.
inline constexpr std::chrono::seconds kServedIdleLimit{60};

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
        // The connection's source address (any key), for the per-address share.
        void set_source(std::string source) { source_ = std::move(source); }
        const std::string& source() const { return source_; }

      private:
        friend class IdleQueue;
        friend class IdleTable;
        std::uint64_t id_;
        std::string source_;
        bool served_ = false;     // completed a request: IdleTable's second queue
        bool protected_ = false;  // never queued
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
    // `grace`; it leaves the queue, so it is chosen only once. With `source`,
    // only a connection whose entry carries that source qualifies (the walk
    // passes the others that have waited as long: at most the queue).
    std::optional<std::uint64_t> take_oldest(Clock::time_point now, Clock::duration grace,
                                             const std::string* source = nullptr);
    // Entries queued, busy ones not yet dropped included.
    std::size_t size() const { return size_; }

  private:
    void unlink(Entry& entry);
    Entry* head_ = nullptr;
    Entry* tail_ = nullptr;
    std::size_t size_ = 0;
};

// The idle connections of one listener, in the order they are closed to make
// room at the cap: first those that never completed a request, longest
// waiting first, once they have waited kEvictionGrace; then those that did,
// idle longest first, once idle kServedIdleLimit; never a protected one (a
// client that logged in). Not thread-safe apart from IdleQueue::mark_busy:
// its owner locks.
class IdleTable {
  public:
    using Clock = IdleQueue::Clock;
    using Entry = IdleQueue::Entry;

    // `entry` waits for a request from `now` on (see IdleQueue::mark_idle).
    void mark_idle(Entry& entry, Clock::time_point now);
    // `entry`'s connection completed a request: it moves to the second queue
    // on its next idle.
    void mark_served(Entry& entry);
    // `entry`'s client logged in: it leaves the table for good.
    void protect(Entry& entry);
    // `entry`'s connection ends.
    void remove(Entry& entry);
    // The connection to close to make room, if any qualifies; with `source`,
    // only one from that address. It leaves the table, so it is chosen once.
    std::optional<std::uint64_t> take_victim(Clock::time_point now,
                                             const std::string* source = nullptr);

  private:
    IdleQueue& queue_of(const Entry& entry) { return entry.served_ ? served_ : fresh_; }
    IdleQueue fresh_;
    IdleQueue served_;
};

}  // namespace vh::net
