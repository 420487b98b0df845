#include "net/connection_limit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace vh::net {

ConnectionLimit::ConnectionLimit(std::size_t max) : max_(max) {}

std::size_t ConnectionLimit::in_use() const {
    return count_.load(std::memory_order_relaxed);
}

std::optional<ConnectionLimit::Slot> ConnectionLimit::try_acquire(
    const std::shared_ptr<ConnectionLimit>& limit) {
    auto& value = limit->count_;
    std::size_t current = value.load(std::memory_order_relaxed);
    do {
        if (current >= limit->max_) return std::nullopt;
    } while (!value.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
    return Slot(limit);
}

ConnectionLimit::Slot ConnectionLimit::acquire_replacing(
    const std::shared_ptr<ConnectionLimit>& limit) {
    limit->count_.fetch_add(1, std::memory_order_relaxed);
    return Slot(limit);
}

ConnectionLimit::Slot::Slot(std::shared_ptr<ConnectionLimit> owner) : owner_(std::move(owner)) {}

ConnectionLimit::Slot::Slot(Slot&& other) noexcept : owner_(std::move(other.owner_)) {}

ConnectionLimit::Slot& ConnectionLimit::Slot::operator=(Slot&& other) noexcept {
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
        owner_->count_.fetch_sub(1, std::memory_order_relaxed);
        owner_.reset();
    }
}

std::size_t connection_cap(std::uint64_t configured, std::uint64_t descriptor_limit) {
    const std::uint64_t share = std::max<std::uint64_t>(1, descriptor_limit / 2);
    return static_cast<std::size_t>(std::min(configured, share));
}

RefusalLog::RefusalLog(std::string subject, Clock::duration interval)
    : subject_(std::move(subject)), interval_(interval) {}

std::optional<std::string> RefusalLog::refused(Clock::time_point now, std::string_view peer,
                                               std::size_t max) {
    if (last_line_ && now - *last_line_ < interval_) {
        ++unreported_;
        return std::nullopt;
    }
    std::string line = fmt::format("{}: connection limit of {} reached; refused connection from {}",
                                   subject_, max, peer);
    if (unreported_ > 0)
        line += fmt::format(" ({} more refused since the last report)", unreported_);
    unreported_ = 0;
    last_line_ = now;
    return line;
}

std::optional<std::string> RefusalLog::accepted(Clock::time_point now, std::size_t max) {
    if (unreported_ == 0 || (last_line_ && now - *last_line_ < interval_)) return std::nullopt;
    std::string line =
        fmt::format("{}: {} more connections refused at the limit of {} since the last report",
                    subject_, unreported_, max);
    unreported_ = 0;
    last_line_ = now;
    return line;
}

void IdleQueue::mark_idle(Entry& entry, Clock::time_point now) {
    const bool was_busy = entry.busy_.exchange(false, std::memory_order_relaxed);
    if (entry.queued_) {
        if (!was_busy) return;  // still waiting: keeps its place and time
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

std::optional<std::uint64_t> IdleQueue::take_oldest(Clock::time_point now, Clock::duration grace) {
    // Times grow towards the back: the first entry not busy is the oldest.
    while (head_ && head_->busy_.load(std::memory_order_relaxed)) unlink(*head_);
    if (!head_ || now - head_->since_ < grace) return std::nullopt;
    Entry& oldest = *head_;
    unlink(oldest);
    return oldest.id_;
}

EvictionLog::EvictionLog(std::string subject, Clock::duration interval)
    : subject_(std::move(subject)), interval_(interval) {}

std::optional<std::string> EvictionLog::evicted(Clock::time_point now, std::string_view peer,
                                                std::size_t max) {
    if (last_line_ && now - *last_line_ < interval_) {
        ++unreported_;
        return std::nullopt;
    }
    std::string line = fmt::format(
        "{}: connection limit of {} reached; closed the connection idle longest to admit {}",
        subject_, max, peer);
    if (unreported_ > 0)
        line += fmt::format(" ({} more closed since the last report)", unreported_);
    unreported_ = 0;
    last_line_ = now;
    return line;
}

}  // namespace vh::net
