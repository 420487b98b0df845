/*
 * Keeps the counts, logs and queues the accept loop consults for each new client. The loop takes a
 * place in the address's share first, then one under the cap; where either is full, it asks for an
 * idle victim and, if one is found, takes a place over the limit. Both kinds of slot give their
 * count back on destruction, so the excess goes away when the victim's connection ends. The counts
 * synchronize themselves, while the idle queues and the plain log throttle rely on their caller to
 * serialize calls.
 */
#include "net/connection_limit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace vh::net {

ConnectionLimit::ConnectionLimit(std::size_t max) : max_(max) {}

std::size_t ConnectionLimit::in_use() const {
    return count_.load(std::memory_order_relaxed);
}

// The check and the increment form one atomic step: a failed exchange reloads `current`, and the
// maximum is tested again before the next try. Two callers therefore cannot both take the last
// place. Relaxed order is enough because the count guards no other data.
std::optional<ConnectionLimit::Slot> ConnectionLimit::try_acquire(
    const std::shared_ptr<ConnectionLimit>& limit) {
    auto& value = limit->count_;
    std::size_t current = value.load(std::memory_order_relaxed);
    do {
        if (current >= limit->max_) return std::nullopt;
    } while (!value.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
    return Slot(limit);
}

// Adds without looking at the maximum. While the count is above it, `try_acquire` keeps refusing,
// because it tests with >= rather than equality.
ConnectionLimit::Slot ConnectionLimit::acquire_replacing(
    const std::shared_ptr<ConnectionLimit>& limit) {
    limit->count_.fetch_add(1, std::memory_order_relaxed);
    return Slot(limit);
}

ConnectionLimit::Slot::Slot(std::shared_ptr<ConnectionLimit> owner) : owner_(std::move(owner)) {}

ConnectionLimit::Slot::Slot(Slot&& other) noexcept : owner_(std::move(other.owner_)) {}

ConnectionLimit::Slot& ConnectionLimit::Slot::operator=(Slot&& other) noexcept {
    // Without this test, self-assignment would give back the place the slot still holds.
    if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
    }
    return *this;
}

ConnectionLimit::Slot::~Slot() {
    release();
}

void ConnectionLimit::Slot::release() noexcept {
    if (owner_) {
        // The count goes down before the pointer is dropped, since this slot may be the last owner
        // of the limit.
        owner_->count_.fetch_sub(1, std::memory_order_relaxed);
        owner_.reset();
    }
}

// With 1024 descriptors, a configured 2000 gives 512 and a configured 100 stays 100. The floor of
// 1 applies to the descriptor half only, so a configured 0 stays 0.
std::size_t connection_cap(std::uint64_t configured, std::uint64_t descriptor_limit) {
    const std::uint64_t share = std::max<std::uint64_t>(1, descriptor_limit / 2);
    return static_cast<std::size_t>(std::min(configured, share));
}

ThrottledLog::ThrottledLog(std::string subject, std::string verb, Clock::duration interval)
    : subject_(std::move(subject)), verb_(std::move(verb)), interval_(interval) {}

// With a 10 s interval and events at 0, 3, 7 and 12 s, the first is logged, the next two are
// counted, and the last is logged with "2 more". The event being logged is not part of that
// number.
std::optional<std::string> ThrottledLog::occurred(Clock::time_point now, std::string_view what) {
    if (last_line_ && now - *last_line_ < interval_) {
        ++unreported_;
        return std::nullopt;
    }
    std::string line = fmt::format("{}: {}", subject_, what);
    if (unreported_ > 0)
        line += fmt::format(" ({} more {} since the last report)", unreported_, verb_);
    unreported_ = 0;
    last_line_ = now;
    return line;
}

std::optional<std::string> ThrottledLog::summary(Clock::time_point now, std::string_view plural) {
    if (unreported_ == 0 || (last_line_ && now - *last_line_ < interval_)) return std::nullopt;
    std::string line =
        fmt::format("{}: {} more {} since the last report", subject_, unreported_, plural);
    unreported_ = 0;
    // A summary also restarts the interval, so an occurrence soon after it is counted rather than
    // logged.
    last_line_ = now;
    return line;
}

HandshakeFailures::HandshakeFailures(std::string subject, Clock::duration interval)
    : log_(std::move(subject), "failed", interval) {}

std::optional<std::string> HandshakeFailures::failed(std::string_view peer, std::string_view reason,
                                                     Clock::time_point now) {
    std::lock_guard lk(m_);
    return log_.occurred(now, fmt::format("TLS handshake with {} failed: {}", peer, reason));
}

std::optional<std::string> HandshakeFailures::succeeded(Clock::time_point now) {
    std::lock_guard lk(m_);
    return log_.summary(now, "TLS handshakes failed");
}

SourceShares::Slot::Slot(std::shared_ptr<SourceShares> owner, std::string source)
    : owner_(std::move(owner)), source_(std::move(source)) {}

SourceShares::Slot::Slot(Slot&& other) noexcept
    : owner_(std::move(other.owner_)), source_(std::move(other.source_)) {}

SourceShares::Slot& SourceShares::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
        source_ = std::move(other.source_);
    }
    return *this;
}

SourceShares::Slot::~Slot() {
    release();
}

void SourceShares::Slot::release() noexcept {
    if (!owner_) return;
    {
        // The inner block unlocks the mutex before `owner_.reset()`, which may destroy the object
        // the mutex lives in.
        std::lock_guard lock(owner_->mutex_);
        auto it = owner_->held_.find(source_);
        // Dropping an address at zero keeps the map no larger than the set of addresses holding
        // places.
        if (it != owner_->held_.end() && --it->second == 0) owner_->held_.erase(it);
    }
    owner_.reset();
}

std::optional<SourceShares::Slot> SourceShares::try_acquire(
    const std::shared_ptr<SourceShares>& shares, const std::string& source) {
    {
        std::lock_guard lock(shares->mutex_);
        // Looks up with `find` so that asking about an unknown address does not insert an entry.
        auto it = shares->held_.find(source);
        const std::size_t held = it == shares->held_.end() ? 0 : it->second;
        if (held >= shares->share_) return std::nullopt;
        ++shares->held_[source];
    }
    return Slot(shares, source);
}

SourceShares::Slot SourceShares::acquire_replacing(const std::shared_ptr<SourceShares>& shares,
                                                   const std::string& source) {
    {
        std::lock_guard lock(shares->mutex_);
        ++shares->held_[source];
    }
    return Slot(shares, source);
}

std::size_t SourceShares::held(const std::string& source) const {
    std::lock_guard lock(mutex_);
    auto it = held_.find(source);
    return it == held_.end() ? 0 : it->second;
}

// With a cap of 100, a configured 0 gives 50 and 300 gives 100. With a cap of 1, half rounds down
// to 0 and is raised to 1.
std::size_t source_share(std::uint64_t configured, std::size_t cap) {
    const std::uint64_t share = configured == 0 ? cap / 2 : configured;
    return static_cast<std::size_t>(
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(share, cap)));
}

void IdleQueue::mark_idle(Entry& entry, Clock::time_point now) {
    const bool was_busy = entry.busy_.exchange(false, std::memory_order_relaxed);
    if (entry.queued_) {
        if (!was_busy) return;  // still waiting: keeps its place and time
        // The entry was busy since its last mark but never dropped, so its old position is stale
        // and it must move to the back.
        unlink(entry);
    }
    entry.since_ = now;
    entry.prev_ = tail_;
    entry.next_ = nullptr;
    (tail_ ? tail_->next_ : head_) = &entry;
    tail_ = &entry;
    entry.queued_ = true;
    ++size_;
}

// The entry must be queued: with both links null, an unqueued one would clear `head_` and `tail_`
// and lose the whole queue.
void IdleQueue::unlink(Entry& entry) {
    (entry.prev_ ? entry.prev_->next_ : head_) = entry.next_;
    (entry.next_ ? entry.next_->prev_ : tail_) = entry.prev_;
    entry.prev_ = entry.next_ = nullptr;
    entry.queued_ = false;
    --size_;
}

void IdleQueue::remove(Entry& entry) {
    if (entry.queued_) unlink(entry);
}

std::optional<std::uint64_t> IdleQueue::take_oldest(Clock::time_point now, Clock::duration grace,
                                                    const std::string* source) {
    // Times grow towards the back: the first entry not busy (of the source)
    // is the oldest. Busy entries passed on the way are dropped.
    for (Entry* e = head_; e;) {
        // Read before `unlink`, which clears the entry's links.
        Entry* next = e->next_;
        if (e->busy_.load(std::memory_order_relaxed)) {
            unlink(*e);
        } else {
            // Entries behind this one have waited no longer, so the search can stop here whatever
            // the source.
            if (now - e->since_ < grace) return std::nullopt;
            if (!source || e->source_ == *source) {
                unlink(*e);
                return e->id_;
            }
        }
        e = next;
    }
    return std::nullopt;
}

void IdleTable::mark_idle(Entry& entry, Clock::time_point now) {
    if (!entry.protected_) queue_of(entry).mark_idle(entry, now);
}

void IdleTable::mark_served(Entry& entry) {
    if (entry.served_) return;
    // Must come before `served_` changes, because `queue_of` picks the queue by that flag and
    // would then unlink from the wrong one.
    fresh_.remove(entry);
    entry.served_ = true;
}

void IdleTable::protect(Entry& entry) {
    queue_of(entry).remove(entry);
    entry.protected_ = true;
}

void IdleTable::remove(Entry& entry) {
    queue_of(entry).remove(entry);
}

std::optional<std::uint64_t> IdleTable::take_victim(Clock::time_point now,
                                                    const std::string* source) {
    // A connection that never completed a request and has waited 2 s goes before a served one idle
    // for 5 minutes.
    if (auto id = fresh_.take_oldest(now, kEvictionGrace, source)) return id;
    return served_.take_oldest(now, kServedIdleLimit, source);
}

}  // namespace vh::net
