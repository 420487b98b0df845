/*
 * Hands shared or exclusive ownership to coroutines through one queue guarded by m_. An acquire
 * first tries to take the lock at once, then queues a Waiter and suspends on its channel. Release
 * and cancellation both run grant_locked, which updates readers_ or writer_ on the waiter's behalf
 * before waking it. A woken coroutine therefore owns the lock already and only wraps it in a
 * Guard, whose unlock leads back to release.
 */
#include "util/async_lock.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace vh {

struct AsyncRwLock::Waiter {
    // Room for one message keeps a wake-up that is sent before the waiter has started to receive;
    // without it that try_send would be lost.
    Waiter(const Executor& ex, bool s) : shared(s), ch(ex, 1) {}
    bool shared;
    bool granted = false;  // guarded by AsyncRwLock::m_
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
};

void AsyncRwLock::Guard::unlock() {
    // lock_ is cleared before the release, so a second unlock, or the destructor after an unlock,
    // does nothing.
    if (lock_) std::exchange(lock_, nullptr)->release(shared_);
}

std::optional<AsyncRwLock::Guard> AsyncRwLock::try_lock_shared() {
    std::lock_guard lk(m_);
    // A queued waiter refuses newcomers even while only readers hold the lock; otherwise they
    // would overtake a waiting writer.
    if (writer_ || !queue_.empty()) return std::nullopt;
    ++readers_;
    return Guard(this, true);
}

std::optional<AsyncRwLock::Guard> AsyncRwLock::try_lock() {
    std::lock_guard lk(m_);
    if (writer_ || readers_ > 0 || !queue_.empty()) return std::nullopt;
    writer_ = true;
    return Guard(this, false);
}

Task<AsyncRwLock::Guard> AsyncRwLock::lock_shared() {
    return acquire(true);
}
Task<AsyncRwLock::Guard> AsyncRwLock::lock() {
    return acquire(false);
}

std::size_t AsyncRwLock::waiting() const {
    std::lock_guard lk(m_);
    return queue_.size();
}

Task<AsyncRwLock::Guard> AsyncRwLock::acquire(bool shared) {
    if (auto g = shared ? try_lock_shared() : try_lock()) co_return std::move(*g);

    auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor, shared);
    {
        std::lock_guard lk(m_);
        // Re-check under the lock: the holder may have left in between.
        const bool free_now = queue_.empty() && !writer_ && (shared || readers_ == 0);
        if (free_now) {
            if (shared)
                ++readers_;
            else
                writer_ = true;
            co_return Guard(this, shared);
        }
        queue_.push_back(w);
    }
    try {
        co_await w->ch.async_receive(asio::use_awaitable);
    } catch (...) {
        bool owns = false;
        {
            std::lock_guard lk(m_);
            // Once granted is set, the waiter is off the queue and already counted in readers_ or
            // writer_, so that share has to be released.
            if (w->granted) {
                owns = true;
            } else {
                for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                    if (*it == w) {
                        queue_.erase(it);
                        break;
                    }
                }
            }
        }
        // Handed over just as we were cancelled: pass the lock on. Leaving the
        // queue can also unblock readers queued behind a cancelled writer.
        if (owns)
            release(shared);
        else
            release_waiters_after_cancel();
        throw;
    }
    co_return Guard(this, shared);
}

void AsyncRwLock::release(bool shared) {
    std::vector<std::shared_ptr<Waiter>> wake;
    {
        std::lock_guard lk(m_);
        if (shared)
            --readers_;
        else
            writer_ = false;
        grant_locked(wake);
    }
    // Sent after m_ is dropped; the shared pointers in wake keep each channel alive even if its
    // waiter is cancelled meanwhile.
    for (auto& w : wake) w->ch.try_send(boost::system::error_code{});
}

void AsyncRwLock::release_waiters_after_cancel() {
    std::vector<std::shared_ptr<Waiter>> wake;
    {
        std::lock_guard lk(m_);
        grant_locked(wake);
    }
    for (auto& w : wake) w->ch.try_send(boost::system::error_code{});
}

void AsyncRwLock::grant_locked(std::vector<std::shared_ptr<Waiter>>& wake) {
    while (!queue_.empty() && !writer_) {
        auto& head = queue_.front();
        if (head->shared) {
            ++readers_;
        } else {
            // With R1, R2, W, R3 queued on a free lock, both leading readers are granted, then W
            // stops the loop at readers_ == 2 and R3 stays behind it.
            if (readers_ > 0) break;
            writer_ = true;
        }
        // head refers to the queue's own slot, so this must come before the move empties it.
        head->granted = true;
        wake.push_back(std::move(head));
        queue_.pop_front();
    }
}

}  // namespace vh
