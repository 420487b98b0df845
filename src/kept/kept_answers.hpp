#pragma once
// Answers kept between requests: rendered from the store once, then served to
// every request that means the same thing until the store changes or a value
// they were made from runs out of its time to live. One call serves an
// answer, kept or fresh; the front ends only say how to render it.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kept/render_memo.hpp"
#include "state/app_state.hpp"
#include "util/async.hpp"

namespace vh {

// Whether answers are kept between requests: only in active mode, where the
// poller keeps the cache current; passive mode answers from what each
// request fetches.
bool renders_once(const AppState& state);

// What rendering an answer logged beyond the request's own line, so that
// serving it again logs the same (see log_trace).
struct Trace {
    std::optional<std::string> name_as_tag;  // a health `name` that matched a tag
    std::vector<std::string> devices;        // looked up in the cache, in order
};

// Logs what a rendering traced, for an answer served without rendering it.
void log_trace(const Trace& trace);

// What a renderer hands back: the answer, what rendering it logged, and
// whether it may be kept (an answer that needed a refresh, or got past a
// failed lookup, is served once).
struct Rendered {
    std::string text;
    Trace trace;
    bool keep = true;
};

class KeptAnswers {
  public:
    using Text = std::shared_ptr<const std::string>;

    // `max_age`: an answer is kept no longer than the values it was made
    // from may be this old (default: their time to live).
    explicit KeptAnswers(RenderMemoLimits limits = {},
                         Clock::duration max_age = Clock::duration::max())
        : memo_(limits), max_age_(max_age) {}

    // The answer kept under `key` while it is right, its trace logged; null
    // otherwise. Never suspends.
    Text find(AppState& state, std::string_view key) const;

    // find(key), else `render()` (a Task<Rendered>), whose answer is kept
    // under `key` when it may be and the store did not change meanwhile.
    template <class Render>
    Task<Text> serve(AppState& state, std::string key, Render render) {
        if (auto hit = find(state, key)) co_return hit;
        const RenderStart start = begin_render(state.store());
        Rendered rendered = co_await render();
        const bool keep = rendered.keep;
        auto answer = std::make_shared<const Answer>(
            Answer{std::move(rendered.text), std::move(rendered.trace)});
        if (keep) co_await store(state, std::move(key), start, answer);
        co_return Text(answer, &answer->text);
    }

    std::size_t size() const { return memo_.size(); }

  private:
    struct Answer {
        std::string text;
        Trace trace;
    };
    Task<void> store(AppState& state, std::string key, RenderStart start,
                     std::shared_ptr<const Answer> answer);

    RenderMemo<Answer> memo_;
    Clock::duration max_age_;
};

// kept->serve(...) when answers are kept, else render() alone.
template <class Render>
Task<KeptAnswers::Text> serve(KeptAnswers* kept, AppState& state, std::string key, Render render) {
    if (kept) co_return co_await kept->serve(state, std::move(key), std::move(render));
    Rendered rendered = co_await render();
    co_return std::make_shared<const std::string>(std::move(rendered.text));
}

}  // namespace vh
