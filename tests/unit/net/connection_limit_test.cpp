// The connection cap and the rate-limited refusal log, without sockets.
#include "net/connection_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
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

TEST(RefusalLog, OneLinePerIntervalWithTheCountInBetween) {
    using T = RefusalLog::Clock::time_point;
    const T t0{};
    RefusalLog log("NUT Emulator", 10s);
    struct Step {
        enum { Refused, Accepted } kind;
        std::chrono::milliseconds at;
        std::optional<std::string> line;
    };
    const std::string limit =
        "NUT Emulator: connection limit of 8 reached; refused connection from ";
    const std::vector<Step> steps = {
        {Step::Accepted, 0ms, std::nullopt},  // nothing refused yet
        {Step::Refused, 0ms, limit + "p1"},
        {Step::Refused, 1ms, std::nullopt},
        {Step::Refused, 9999ms, std::nullopt},
        {Step::Accepted, 9999ms, std::nullopt},  // too early for a summary
        {Step::Refused, 10000ms, limit + "p5 (2 more refused since the last report)"},
        {Step::Refused, 10500ms, std::nullopt},
        {Step::Accepted, 20500ms,
         "NUT Emulator: 1 more connections refused at the limit of 8 since the last report"},
        {Step::Accepted, 40000ms, std::nullopt},  // reported already
        {Step::Refused, 40000ms, limit + "p9"},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& s = steps[i];
        auto line = s.kind == Step::Refused ? log.refused(t0 + s.at, "p" + std::to_string(i), 8)
                                            : log.accepted(t0 + s.at, 8);
        EXPECT_EQ(line, s.line);
    }
}

TEST(RefusalLog, FloodGivesAFewLines) {
    RefusalLog log("NUT Emulator", 10s);
    const RefusalLog::Clock::time_point t0{};
    int lines = 0;
    // 100,000 refusals over 60 s: the first, then one per interval.
    for (int i = 0; i < 100000; ++i)
        lines += log.refused(t0 + std::chrono::microseconds(i * 600), "p", 8) ? 1 : 0;
    EXPECT_EQ(lines, 6);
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

TEST(EvictionLog, OneLinePerIntervalWithTheCountInBetween) {
    const EvictionLog::Clock::time_point t0{};
    EvictionLog log("NUT Emulator", 10s);
    EXPECT_EQ(log.evicted(t0, "127.0.0.1:5000", 20),
              "NUT Emulator: connection limit of 20 reached; closed the connection idle longest "
              "to admit 127.0.0.1:5000");
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(log.evicted(t0 + i * 1s, "127.0.0.1:5001", 20), std::nullopt);
    EXPECT_EQ(log.evicted(t0 + 10s, "127.0.0.1:5002", 20),
              "NUT Emulator: connection limit of 20 reached; closed the connection idle longest "
              "to admit 127.0.0.1:5002 (3 more closed since the last report)");
    EXPECT_EQ(log.evicted(t0 + 11s, "127.0.0.1:5003", 20), std::nullopt);
}
