// The memo of rendered answers: served only for the generation it was
// rendered at and only before its end of validity, bounded in entries and
// bytes; and the stamps the state gives a rendering.
#include "kept/kept_answers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "kept/render_memo.hpp"
#include "state/app_state.hpp"
#include "support/run_task.hpp"

using namespace vh;
using vh::test::run_task;
using namespace std::chrono_literals;

namespace {

using Memo = RenderMemo<std::string>;

Memo::AnswerPtr text(std::string s) {
    return std::make_shared<const std::string>(std::move(s));
}

const Clock::time_point t0 = Clock::time_point() + 1000h;

}  // namespace

TEST(RenderMemo, ServesOnlyTheSameGenerationBeforeItsEnd) {
    Memo memo;
    const auto body = text("page");
    memo.store("k", {7, t0 + 5s}, body, body->size());
    struct Row {
        const char* key;
        std::uint64_t generation;
        Clock::time_point now;
        bool served;
    } rows[] = {
        {"k", 7, t0, true},       {"k", 7, t0 + 5s - 1ns, true},
        {"k", 7, t0 + 5s, false},  // the end itself is past it
        {"k", 8, t0, false},       // the state changed since
        {"k", 6, t0, false},      {"other", 7, t0, false},
        {"", 7, t0, false},
    };
    for (const auto& r : rows) {
        auto hit = memo.find(r.key, r.generation, r.now);
        EXPECT_EQ(hit != nullptr, r.served) << r.key << " gen " << r.generation;
        if (hit) {
            EXPECT_EQ(hit.get(), body.get()) << "served from the stored buffer";
        }
    }
    // An answer made from nothing that expires stays until the state changes.
    memo.store("forever", {7, Clock::time_point::max()}, text("x"), 1);
    EXPECT_NE(memo.find("forever", 7, t0 + 10000h), nullptr);
    EXPECT_EQ(memo.find("forever", 8, t0), nullptr);
}

TEST(RenderMemo, NewerRenderingReplacesOlderNeverTheReverse) {
    Memo memo;
    memo.store("k", {3, t0 + 1h}, text("three"), 5);
    memo.store("k", {4, t0 + 1h}, text("four"), 4);
    ASSERT_NE(memo.find("k", 4, t0), nullptr);
    EXPECT_EQ(*memo.find("k", 4, t0), "four");
    // A slow renderer that started before the change finishes last.
    memo.store("k", {3, t0 + 1h}, text("three again"), 11);
    EXPECT_EQ(*memo.find("k", 4, t0), "four");
    EXPECT_EQ(memo.find("k", 3, t0), nullptr);
    EXPECT_EQ(memo.size(), 1u);
}

TEST(RenderMemo, BoundedInEntriesAndBytesOldestGoesFirst) {
    Memo memo({3, 100});
    for (const char* k : {"a", "b", "c", "d"}) memo.store(k, {1, t0 + 1h}, text(k), 1);
    EXPECT_EQ(memo.size(), 3u);
    EXPECT_EQ(memo.find("a", 1, t0), nullptr);
    for (const char* k : {"b", "c", "d"}) EXPECT_NE(memo.find(k, 1, t0), nullptr) << k;

    // Replacing a key keeps the count; the entry then counts as stored last.
    memo.store("b", {2, t0 + 1h}, text("b2"), 2);
    memo.store("e", {1, t0 + 1h}, text("e"), 1);
    EXPECT_EQ(memo.find("c", 1, t0), nullptr);
    EXPECT_NE(memo.find("b", 2, t0), nullptr);

    // Bytes: key plus answer (now d 2, b 3, e 2 in the order stored). A big
    // one pushes out the oldest until it fits.
    memo.store("big", {1, t0 + 1h}, text(std::string(95, 'x')), 95);  // 98 with the key
    EXPECT_NE(memo.find("big", 1, t0), nullptr);
    EXPECT_EQ(memo.find("d", 1, t0), nullptr);
    EXPECT_EQ(memo.find("b", 2, t0), nullptr);
    EXPECT_NE(memo.find("e", 1, t0), nullptr);
    EXPECT_EQ(memo.size(), 2u);
    // One that could never fit is not kept, and leaves the others alone.
    memo.store("huge", {1, t0 + 1h}, text(std::string(97, 'x')), 97);
    EXPECT_EQ(memo.find("huge", 1, t0), nullptr);
    EXPECT_EQ(memo.size(), 2u);
}

TEST(RenderStamps, FollowTheGenerationAndTheEarliestExpiry) {
    boost::asio::io_context io;
    Settings s;
    s.server.poll_interval = 10;  // time to live 12 s
    AppState state(io.get_executor(), s, "0.1.42");
    Clock::time_point now = t0;
    state.now = [&now] { return now; };

    // Every kind of write moves the generation.
    const auto g0 = state.store().generation();
    run_task(io, state.replace_inventory({{"a", 0}}, {}));
    const auto g1 = state.store().generation();
    EXPECT_GT(g1, g0);
    run_task(io, state.store_reading("a", {{"ups.status", "OL"}}, now - 5s));
    EXPECT_GT(state.store().generation(), g1);

    run_task(io, state.store_reading("b", {}, now - 1s));
    run_task(io, state.store_reading("old", {}, now - 20s));  // expired already
    {
        const RenderStart start = begin_render(state.store());
        auto stamp = run_task(io, finish_render(state.store(), start));
        ASSERT_TRUE(stamp.has_value());
        EXPECT_EQ(stamp->generation, start.generation);
        EXPECT_EQ(stamp->valid_until, now + 7s);  // a: fetched 5 s ago, 12 s to live
    }
    {
        // A write between the start and the end: the rendering is not kept.
        const RenderStart start = begin_render(state.store());
        run_task(io, state.store_reading("b", {}, now));
        EXPECT_FALSE(run_task(io, finish_render(state.store(), start)).has_value());
    }
    {
        // Nothing current: valid until the state changes.
        now += 1h;
        auto stamp = run_task(io, finish_render(state.store(), begin_render(state.store())));
        ASSERT_TRUE(stamp.has_value());
        EXPECT_EQ(stamp->valid_until, Clock::time_point::max());
    }
}

// The one call the front ends use: a kept answer is served without
// rendering; an answer marked not to keep, or rendered while the store
// changed, is served once and rendered again next time.
TEST(KeptAnswers, ServeRendersOnceAndKeepsOnlyWhatMayBeKept) {
    boost::asio::io_context io;
    Settings s;
    s.server.poll_interval = 10;
    AppState state(io.get_executor(), s, "0.1.42");
    run_task(io, state.replace_inventory({{"a", 0}}, {}));
    run_task(io, state.store_reading("a", {{"ups.status", "OL"}}, Clock::now()));
    KeptAnswers kept;
    int renders = 0;
    const auto serve_once = [&](std::string key, bool keep, bool write_meanwhile) {
        return run_task(io, kept.serve(state, std::move(key), [&]() -> Task<Rendered> {
            ++renders;
            if (write_meanwhile) co_await state.store_reading("a", {}, Clock::now());
            co_return Rendered{"answer " + std::to_string(renders), {{}, {"a"}}, keep};
        }));
    };
    struct Row {
        const char* what;
        std::string key;
        bool keep, write_meanwhile;
        std::string first, second;  // what two calls in a row answer
    };
    const Row rows[] = {
        {"kept", "k1", true, false, "answer 1", "answer 1"},
        {"not to keep", "k2", false, false, "answer 2", "answer 3"},
        {"store changed while rendering", "k3", true, true, "answer 4", "answer 5"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(*serve_once(row.key, row.keep, row.write_meanwhile), row.first) << row.what;
        EXPECT_EQ(*serve_once(row.key, row.keep, false), row.second) << row.what;
    }
    // The store moved on: the first answer is no longer served.
    EXPECT_EQ(kept.find(state, "k1"), nullptr);
}
