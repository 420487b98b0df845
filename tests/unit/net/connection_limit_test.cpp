// The connection cap, the per-address share, the choice of the connection
// to close at the cap and the rate-limited log, without sockets.
#include "net/connection_limit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace vh::net;
using namespace std::chrono_literals;

TEST(ConnectionLimit, SlotsAreCountedUntilReleased) {
    auto limit = std::make_shared<ConnectionLimit>(2);
    auto a = ConnectionLimit::try_acquire(limit);
    auto b = ConnectionLimit::try_acquire(limit);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(limit->in_use(), 2u);
    EXPECT_FALSE(ConnectionLimit::try_acquire(limit));

    // A moved slot is released once, by its new owner.
    std::optional<ConnectionLimit::Slot> moved(std::move(*a));
    a.reset();
    EXPECT_EQ(limit->in_use(), 2u);
    moved.reset();
    EXPECT_EQ(limit->in_use(), 1u);
    auto c = ConnectionLimit::try_acquire(limit);
    ASSERT_TRUE(c);
    // Assigning over a held slot gives the old one back.
    *b = std::move(*c);
    EXPECT_EQ(limit->in_use(), 1u);
    b.reset();
    c.reset();
    EXPECT_EQ(limit->in_use(), 0u);
}

TEST(ConnectionLimit, CapLeavesHalfTheDescriptors) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(connection_cap(1024, 1048576), 1024u);
    EXPECT_EQ(connection_cap(1024, 1024), 512u);
    EXPECT_EQ(connection_cap(1024, kMax), 1024u);
    EXPECT_EQ(connection_cap(5, 1), 1u);
}

TEST(ThrottledLog, OneLinePerIntervalWithTheCountInBetween) {
    using T = ThrottledLog::Clock::time_point;
    const T t0{};
    ThrottledLog log("NUT Emulator", "refused", 10s);
    struct Step {
        enum { Occurred, Summary } kind;
        std::chrono::milliseconds at;
        std::optional<std::string> line;
    };
    const std::string refused = "NUT Emulator: refused p";
    const std::vector<Step> steps = {
        {Step::Summary, 0ms, std::nullopt},  // nothing happened yet
        {Step::Occurred, 0ms, refused + "1"},
        {Step::Occurred, 1ms, std::nullopt},
        {Step::Occurred, 9999ms, std::nullopt},
        {Step::Summary, 9999ms, std::nullopt},  // too early for a summary
        {Step::Occurred, 10000ms, refused + "5 (2 more refused since the last report)"},
        {Step::Occurred, 10500ms, std::nullopt},
        {Step::Summary, 20500ms, "NUT Emulator: 1 more connections refused since the last report"},
        {Step::Summary, 40000ms, std::nullopt},  // reported already
        {Step::Occurred, 40000ms, refused + "9"},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& s = steps[i];
        auto line = s.kind == Step::Occurred
                        ? log.occurred(t0 + s.at, "refused p" + std::to_string(i))
                        : log.summary(t0 + s.at, "connections refused");
        EXPECT_EQ(line, s.line);
    }
}

TEST(ThrottledLog, FloodGivesAFewLines) {
    ThrottledLog log("NUT Emulator", "closed", 10s);
    const ThrottledLog::Clock::time_point t0{};
    int lines = 0;
    // 100,000 occurrences over 60 s: the first, then one per interval.
    for (int i = 0; i < 100000; ++i)
        lines += log.occurred(t0 + std::chrono::microseconds(i * 600), "x") ? 1 : 0;
    EXPECT_EQ(lines, 6);
}

TEST(HandshakeFailures, ThreadsShareOneLinePerIntervalAndTheCount) {
    HandshakeFailures failures("HTTPS", 10s);
    const HandshakeFailures::Clock::time_point t0{};
    std::atomic<int> lines{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                if (failures.failed("127.0.0.1:5000", "wrong version number", t0)) ++lines;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(lines.load(), 1);
    EXPECT_EQ(failures.succeeded(t0 + 9s), std::nullopt);  // too early
    EXPECT_EQ(failures.failed("127.0.0.1:5001", "handshake timed out", t0 + 10s),
              "HTTPS: TLS handshake with 127.0.0.1:5001 failed: handshake timed out "
              "(3999 more failed since the last report)");
    EXPECT_EQ(failures.failed("127.0.0.1:5002", "x", t0 + 11s), std::nullopt);
    EXPECT_EQ(failures.succeeded(t0 + 20s),
              "HTTPS: 1 more TLS handshakes failed since the last report");
    EXPECT_EQ(failures.succeeded(t0 + 40s), std::nullopt);
}

// The victim at the cap: the connection idle longest, only past the grace,
// each chosen once; busy or departed connections are never chosen, and a
// connection that goes idle again queues behind the others.
TEST(IdleQueue, ChoosesTheLongestIdlePastTheGrace) {
    using T = IdleQueue::Clock::time_point;
    const T t0{};
    IdleQueue q;
    IdleQueue::Entry c1(1), c2(2), c3(3), c4(4), c5(5);
    EXPECT_EQ(q.take_oldest(t0 + 10s, 1s), std::nullopt);  // nobody idle
    q.mark_idle(c1, t0);
    q.mark_idle(c2, t0 + 100ms);
    q.mark_idle(c3, t0 + 200ms);
    q.mark_idle(c1, t0 + 300ms);                             // still waiting: keeps its first time
    EXPECT_EQ(q.take_oldest(t0 + 999ms, 1s), std::nullopt);  // within the grace
    EXPECT_EQ(q.take_oldest(t0 + 1s, 1s), 1u);
    IdleQueue::mark_busy(c2);  // a request arrived
    EXPECT_EQ(q.take_oldest(t0 + 5s, 1s), 3u);
    EXPECT_EQ(q.take_oldest(t0 + 5s, 1s), std::nullopt);  // 1 and 3 were taken, 2 is busy
    q.mark_idle(c2, t0 + 5s);
    q.mark_idle(c4, t0 + 5s + 1ms);
    q.remove(c5);  // never queued: nothing happens
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(q.take_oldest(t0 + 7s, 1s), 2u);
    EXPECT_EQ(q.take_oldest(t0 + 7s, 1s), 4u);
    EXPECT_EQ(q.size(), 0u);
}

// A connection busy for a while and idle again waits from its new start:
// the one that never got busy is older, and the grace counts from the new start.
TEST(IdleQueue, IdleAgainCountsFromTheNewStart) {
    using T = IdleQueue::Clock::time_point;
    const T t0{};
    IdleQueue q;
    IdleQueue::Entry polling(1), silent(2), leaving(3);
    q.mark_idle(polling, t0);
    q.mark_idle(leaving, t0 + 1ms);
    q.mark_idle(silent, t0 + 2ms);
    IdleQueue::mark_busy(polling);
    q.mark_idle(polling, t0 + 900ms);  // answered, waits again
    q.remove(leaving);                 // its connection ended
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(q.take_oldest(t0 + 1500ms, 1s), 2u);
    EXPECT_EQ(q.take_oldest(t0 + 1500ms, 1s), std::nullopt);  // polling waited 0.6 s only
    EXPECT_EQ(q.take_oldest(t0 + 1900ms, 1s), 1u);
}

// At an address's share, room comes only from that address: the walk passes
// older connections of other addresses, stops at the first one within the
// grace, and drops busy ones on the way.
TEST(IdleQueue, ASourceOnlyTakesItsOwnConnections) {
    using T = IdleQueue::Clock::time_point;
    const T t0{};
    IdleQueue q;
    IdleQueue::Entry a1(1), b1(2), a2(3);
    const std::string a = "a", b = "b";
    a1.set_source(a);
    b1.set_source(b);
    a2.set_source(a);
    q.mark_idle(a1, t0);
    q.mark_idle(b1, t0 + 1s);
    q.mark_idle(a2, t0 + 2s);
    EXPECT_EQ(q.take_oldest(t0 + 3s, 1s, &b), 2u);  // past a1, which is not b's
    IdleQueue::mark_busy(a1);
    EXPECT_EQ(q.take_oldest(t0 + 2500ms, 1s, &a), std::nullopt);  // a2 within the grace
    EXPECT_EQ(q.take_oldest(t0 + 3s, 1s, &a), 3u);
    EXPECT_EQ(q.size(), 0u);  // the busy a1 was dropped on the way
}

TEST(SourceShares, EachAddressHoldsItsShare) {
    auto shares = std::make_shared<SourceShares>(2);
    auto a1 = SourceShares::try_acquire(shares, "a");
    auto a2 = SourceShares::try_acquire(shares, "a");
    ASSERT_TRUE(a1 && a2);
    EXPECT_FALSE(SourceShares::try_acquire(shares, "a"));
    EXPECT_EQ(shares->held("a"), 2u);                     // the refusal took nothing
    EXPECT_TRUE(SourceShares::try_acquire(shares, "b"));  // and released at once
    EXPECT_EQ(shares->held("b"), 0u);
    {
        auto over = SourceShares::acquire_replacing(shares, "a");
        EXPECT_EQ(shares->held("a"), 3u);
    }
    a1.reset();
    EXPECT_EQ(shares->held("a"), 1u);
    EXPECT_TRUE(SourceShares::try_acquire(shares, "a"));

    EXPECT_EQ(source_share(0, 1024), 512u);  // default: half the cap
    EXPECT_EQ(source_share(0, 1), 1u);
    EXPECT_EQ(source_share(10, 1024), 10u);
    EXPECT_EQ(source_share(5000, 1024), 1024u);  // never above the cap
}

// Who is closed to make room: never-served connections past a second first
// (even when a served one has been idle far longer), served ones only past a
// minute of idleness, logged-in ones never.
TEST(IdleTable, NeverServedFirstThenIdleAMinuteNeverLoggedIn) {
    using T = IdleTable::Clock::time_point;
    const T t0{};
    IdleTable table;
    IdleTable::Entry poller(1), logged_in(2), silent(3), served_long_ago(4), fresh(5);
    for (auto* e : {&poller, &logged_in, &served_long_ago}) table.mark_served(*e);
    table.protect(logged_in);
    table.mark_idle(served_long_ago, t0);
    table.mark_idle(logged_in, t0);
    table.mark_idle(poller, t0 + 50s);
    table.mark_idle(silent, t0 + 100s);
    EXPECT_EQ(table.take_victim(t0 + 101s), 3u);            // before the older served one
    EXPECT_EQ(table.take_victim(t0 + 101s), 4u);            // idle 101 s
    EXPECT_EQ(table.take_victim(t0 + 109s), std::nullopt);  // poller idle 59 s
    // The poller polls again: its minute starts over.
    IdleQueue::mark_busy(poller);
    table.mark_idle(poller, t0 + 109s);
    EXPECT_EQ(table.take_victim(t0 + 168s), std::nullopt);
    EXPECT_EQ(table.take_victim(t0 + 169s), 1u);
    // A connection that completed its first request leaves the first queue.
    table.mark_idle(fresh, t0 + 200s);
    IdleQueue::mark_busy(fresh);
    table.mark_served(fresh);
    table.mark_idle(fresh, t0 + 200s);
    EXPECT_EQ(table.take_victim(t0 + 230s), std::nullopt);
    EXPECT_EQ(table.take_victim(t0 + 1000s), 5u);
    EXPECT_EQ(table.take_victim(t0 + 100000s), std::nullopt);  // the logged-in one stays
    table.remove(logged_in);
    table.remove(fresh);  // already taken: nothing happens
}
