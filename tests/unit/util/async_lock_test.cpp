// Fairness and cancellation of the asynchronous locks.
#include "util/async_lock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <thread>
#include <vector>

using namespace vh;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

namespace {

// The timer runs on the calling coroutine's own executor, so waiting suspends that coroutine and
// leaves the io_context thread free to run the others.
Task<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Takes the lock, records "<name>+" and "<name>-", holding it for `hold`.
Task<void> user(AsyncRwLock& l, bool shared, std::string name, std::vector<std::string>& log,
                std::chrono::milliseconds hold) {
    // (No co_await inside ?: here: g++ 12 destroys the awaited temporary early.)
    AsyncRwLock::Guard g;
    if (shared)
        g = co_await l.lock_shared();
    else
        g = co_await l.lock();
    // The "+" entry is written only after the lock is granted, so the log shows the order of
    // grants, not of requests. The guard lives until the coroutine ends, past the "-" entry, so an
    // exclusive holder's pair can't be split by another holder's entries.
    log.push_back(name + "+");
    co_await sleep_for(hold);
    log.push_back(name + "-");
}

}  // namespace

TEST(AsyncRwLock, WaitingWriterIsServedBeforeLaterReaders) {
    // r1 reads from 0 to 30 ms, the writer queues at 5 ms and r2 asks at 10 ms. r2 could share
    // with r1, but has to wait behind the writer, which keeps a stream of readers from starving
    // it.
    asio::io_context io;
    AsyncRwLock l;
    std::vector<std::string> log;
    asio::co_spawn(io, user(l, true, "r1", log, 30ms), asio::detached);
    // The lambda itself is passed, not the result of calling it, so co_spawn keeps the closure
    // alive while the coroutine is suspended.
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            co_await sleep_for(5ms);
            co_await user(l, false, "w", log, 10ms);
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            co_await sleep_for(10ms);
            co_await user(l, true, "r2", log, 1ms);
        },
        asio::detached);
    // Returns as soon as no work is left; the 2 s only bound a run in which a waiter is never
    // woken.
    io.run_for(2s);
    const std::vector<std::string> want = {"r1+", "r1-", "w+", "w-", "r2+", "r2-"};
    EXPECT_EQ(log, want);
}

TEST(AsyncRwLock, ConsecutiveReadersShareTheLock) {
    asio::io_context io;
    AsyncRwLock l;
    std::vector<std::string> log;
    asio::co_spawn(io, user(l, false, "w", log, 20ms), asio::detached);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            co_await sleep_for(5ms);
            co_await user(l, true, "r1", log, 20ms);
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            co_await sleep_for(6ms);
            co_await user(l, true, "r2", log, 20ms);
        },
        asio::detached);
    io.run_for(2s);
    // Both readers queue while the writer holds the lock until 20 ms. "r2+" ahead of "r1-" proves
    // that they were let in together.
    const std::vector<std::string> want = {"w+", "w-", "r1+", "r2+", "r1-", "r2-"};
    EXPECT_EQ(log, want);
}

TEST(AsyncRwLock, CancelledWaiterLeavesQueueAndUnblocksReadersBehindIt) {
    asio::io_context io;
    AsyncRwLock l;
    std::vector<std::string> log;
    bool writer_timed_out = false;
    asio::co_spawn(io, user(l, true, "r1", log, 100ms), asio::detached);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            co_await sleep_for(5ms);
            asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
            // Whichever side finishes first cancels the other. The writer queues at 5 ms and r1
            // holds until 100 ms, so the timer wins at 25 ms, giving index 1, and cancels the
            // pending lock().
            auto r = co_await (l.lock() || t.async_wait(asio::use_awaitable));
            writer_timed_out = r.index() == 1;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            co_await sleep_for(10ms);
            co_await user(l, true, "r2", log, 1ms);
        },
        asio::detached);
    io.run_for(2s);
    EXPECT_TRUE(writer_timed_out);
    // r2 got in as soon as the writer ahead of it gave up, while r1 still held it.
    const std::vector<std::string> want = {"r1+", "r2+", "r2-", "r1-"};
    EXPECT_EQ(log, want);
    EXPECT_EQ(l.waiting(), 0u);
    EXPECT_TRUE(l.try_lock().has_value());
}

TEST(AsyncMutex, SerialisesTasksAcrossThreads) {
    asio::io_context io;
    AsyncMutex m;
    int inside = 0, max_inside = 0, done = 0;
    // Guards the counters apart from the lock under test, so that a broken AsyncMutex shows up as
    // max_inside above 1 and not as a data race.
    std::mutex counter;
    for (int i = 0; i < 200; ++i) {
        asio::co_spawn(
            io,
            [&]() -> Task<void> {
                auto g = co_await m.lock();
                {
                    std::lock_guard lk(counter);
                    max_inside = std::max(max_inside, ++inside);
                }
                // Even a zero wait suspends the task while it holds the AsyncMutex, giving others
                // the chance to contend. The task may resume on another thread, so no
                // std::lock_guard is held across this line.
                co_await sleep_for(0ms);
                {
                    std::lock_guard lk(counter);
                    --inside;
                    ++done;
                }
            },
            asio::detached);
    }
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([&] { io.run_for(5s); });
    for (auto& t : ts) t.join();
    // A lost wake-up would leave this below 200 once the 5 s have passed. The threads are joined,
    // so the counters can be read without the mutex.
    EXPECT_EQ(done, 200);
    EXPECT_EQ(max_inside, 1);
}
