#pragma once
// Asynchronous locks for coroutines: a waiting task yields to the runtime
// instead of blocking its thread.
//
// AsyncRwLock is fair to writers: once a writer waits, readers that arrive
// after it queue behind it. Waiters are served strictly in arrival order
// (consecutive readers at the head of the queue are let in together).
// A waiter whose wait is cancelled leaves the queue; if the lock had already
// been handed to it, it passes the lock on.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "util/async.hpp"

namespace vh {

class AsyncRwLock {
  public:
    class Guard {
      public:
        Guard() = default;
        Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), shared_(o.shared_) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                lock_ = std::exchange(o.lock_, nullptr);
                shared_ = o.shared_;
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }
        void unlock();
        bool owns_lock() const { return lock_ != nullptr; }

      private:
        friend class AsyncRwLock;
        Guard(AsyncRwLock* l, bool shared) : lock_(l), shared_(shared) {}
        AsyncRwLock* lock_ = nullptr;
        bool shared_ = false;
    };

    AsyncRwLock() = default;
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    Task<Guard> lock_shared();
    Task<Guard> lock();
    std::optional<Guard> try_lock_shared();
    std::optional<Guard> try_lock();

    // For tests and diagnostics.
    std::size_t waiting() const;

  private:
    struct Waiter;
    Task<Guard> acquire(bool shared);
    void release(bool shared);
    void release_waiters_after_cancel();
    void grant_locked(std::vector<std::shared_ptr<Waiter>>& wake);

    mutable std::mutex m_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

// A plain asynchronous mutex: the exclusive side of the same queue.
class AsyncMutex {
  public:
    using Guard = AsyncRwLock::Guard;
    Task<Guard> lock() { return l_.lock(); }
    std::optional<Guard> try_lock() { return l_.try_lock(); }

  private:
    AsyncRwLock l_;
};

// A value that can only be reached through its lock.
template <class T>
class RwGuarded {
  public:
    template <class Ref>
    class Access {
      public:
        Ref& operator*() const { return *v_; }
        Ref* operator->() const { return v_; }
        void unlock() {
            g_.unlock();
            v_ = nullptr;
        }

      private:
        friend class RwGuarded;
        Access(AsyncRwLock::Guard g, Ref* v) : g_(std::move(g)), v_(v) {}
        AsyncRwLock::Guard g_;
        Ref* v_;
    };
    using Read = Access<const T>;
    using Write = Access<T>;

    Task<Read> read() {
        if (auto g = lock_.try_lock_shared()) co_return Read(std::move(*g), &value_);
        co_return Read(co_await lock_.lock_shared(), &value_);
    }
    // The read access when it is free at once (no writer holds or awaits
    // the lock); nothing otherwise.
    std::optional<Read> try_read() {
        if (auto g = lock_.try_lock_shared()) return Read(std::move(*g), &value_);
        return std::nullopt;
    }
    Task<Write> write() {
        if (auto g = lock_.try_lock()) co_return Write(std::move(*g), &value_);
        co_return Write(co_await lock_.lock(), &value_);
    }
    AsyncRwLock& lock() { return lock_; }

  private:
    AsyncRwLock lock_;
    T value_{};
};

}  // namespace vh
