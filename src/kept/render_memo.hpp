#pragma once
// Answers rendered from the cache once and then served to every request that
// means the same thing, until the cache or the device map changes or a value
// they were made from runs out of its time to live.
//
// The table and the stamps under KeptAnswers (kept/kept_answers.hpp), which
// is what the front ends use. A renderer takes a RenderStart before it reads
// the store, renders, and asks finish_render for the stamp to store the
// answer under; a request looks the answer up with the store's current
// generation and time. Every connection thread may use one memo at once: a
// plain mutex guards the table and is held only while an entry is found or
// stored, never across a suspension.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "model/ups.hpp"
#include "state/store.hpp"
#include "util/async.hpp"

namespace vh {

// What an answer was rendered against: the state's generation, and the
// first moment one of the cache entries it may have read expires.
struct RenderStamp {
    std::uint64_t generation = 0;
    Clock::time_point valid_until = Clock::time_point::max();
};

// Taken before a renderer reads the state.
struct RenderStart {
    std::uint64_t generation = 0;
    Clock::time_point at;
};

inline RenderStart begin_render(const Store& store) {
    return {store.generation(), store.now()};
}

// The stamp for an answer rendered since `start`, or nothing when the state
// changed meanwhile (the answer may mix old and new values: it is served
// once and not kept).
// `max_age`: the answer lasts no longer than the values it was made from
// may be this old (at most their time to live).
inline Task<std::optional<RenderStamp>> finish_render(
    Store& store, RenderStart start, Clock::duration max_age = Clock::duration::max()) {
    if (store.generation() != start.generation) co_return std::nullopt;
    // Every entry a renderer used was current when it read it, so it expires
    // after `start.at`.
    const auto until = co_await store.next_expiry(start.at, max_age);
    co_return RenderStamp{start.generation, until};
}

struct RenderMemoLimits {
    std::size_t entries = 64;
    std::size_t bytes = 4 * 1024 * 1024;  // keys and answers together
};

// Answers by key (the normalised meaning of a request). Bounded in entries
// and bytes; the entry stored longest ago goes first.
template <class Answer>
class RenderMemo {
  public:
    using AnswerPtr = std::shared_ptr<const Answer>;

    explicit RenderMemo(RenderMemoLimits limits = {}) : limits_(limits) {}

    // The answer stored under `key` when it was rendered at `generation` and
    // `now` is still before its end of validity; nullptr otherwise.
    AnswerPtr find(std::string_view key, std::uint64_t generation, Clock::time_point now) const {
        std::lock_guard lk(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return nullptr;
        const Entry& e = it->second;
        if (e.stamp.generation != generation || now >= e.stamp.valid_until) return nullptr;
        return e.answer;
    }

    // Stores `answer` (of about `bytes` bytes) under `key`, unless the entry
    // there is of a later generation already. An answer that alone exceeds
    // the byte bound is not kept.
    void store(std::string key, RenderStamp stamp, AnswerPtr answer, std::size_t bytes) {
        const std::size_t cost = key.size() + bytes;
        if (!answer || cost > limits_.bytes || limits_.entries == 0) return;
        std::lock_guard lk(mutex_);
        if (auto it = entries_.find(key); it != entries_.end()) {
            if (it->second.stamp.generation > stamp.generation) return;
            bytes_ -= it->second.cost;
            entries_.erase(it);
        }
        while (!entries_.empty() &&
               (entries_.size() >= limits_.entries || bytes_ + cost > limits_.bytes)) {
            auto oldest = std::min_element(
                entries_.begin(), entries_.end(),
                [](const auto& a, const auto& b) { return a.second.sequence < b.second.sequence; });
            bytes_ -= oldest->second.cost;
            entries_.erase(oldest);
        }
        bytes_ += cost;
        entries_.emplace(std::move(key), Entry{stamp, std::move(answer), cost, ++sequence_});
    }

    std::size_t size() const {
        std::lock_guard lk(mutex_);
        return entries_.size();
    }

  private:
    struct Entry {
        RenderStamp stamp;
        AnswerPtr answer;
        std::size_t cost = 0;
        std::uint64_t sequence = 0;  // order of storing
    };

    const RenderMemoLimits limits_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
    std::size_t bytes_ = 0;
    std::uint64_t sequence_ = 0;
};

}  // namespace vh
