/*
 * Looks up and stores rendered answers in a RenderMemo, stamped with the store's generation and
 * expiry, and repeats a stored answer's log lines each time it is served again.
 */
#include "kept/kept_answers.hpp"

#include "logging/logging.hpp"

namespace vh {

bool renders_once(const AppState& state) {
    return state.config().server.poll_mode() == Mode::active;
}

void log_trace(const Trace& trace) {
    if (trace.name_as_tag)
        log::handlers().debug("Lookup by name '{}' failed, but found matching tag. Using tag.",
                              *trace.name_as_tag);
    auto& log = log::state();
    if (!log.should_log(spdlog::level::debug)) return;
    for (const auto& name : trace.devices) log.debug("Returning cached data for {}", name);
}

KeptAnswers::Text KeptAnswers::find(AppState& state, std::string_view key) const {
    auto hit = memo_.find(key, state.store().generation(), state.store().now());
    if (!hit) return nullptr;
    log_trace(hit->trace);
    // The pointer aliases the text but shares ownership of the whole Answer, so eviction from the
    // memo cannot free it under a caller.
    return Text(hit, &hit->text);
}

Task<void> KeptAnswers::store(AppState& state, std::string key, RenderStart start,
                              std::shared_ptr<const Answer> answer) {
    auto stamp = co_await finish_render(state.store(), start, max_age_);
    if (!stamp) co_return;
    // What the entry holds: the key, the text and the names it logs again.
    std::size_t bytes = answer->text.size();
    // The memo adds the key's size itself, so only the text and the names are summed here.
    if (answer->trace.name_as_tag) bytes += answer->trace.name_as_tag->size();
    for (const auto& d : answer->trace.devices) bytes += d.size() + sizeof(std::string);
    memo_.store(std::move(key), *stamp, std::move(answer), bytes);
}

}  // namespace vh
