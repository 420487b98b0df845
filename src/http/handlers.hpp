#pragma once
// The route handlers. Each receives the shared state and its extracted
// parameters and produces the whole response.
#include <string>
#include <vector>

#include "http/message.hpp"
#include "http/query.hpp"
#include "kept/kept_answers.hpp"
#include "state/app_state.hpp"
#include "util/async.hpp"

namespace vh::http {

// In active mode the metrics page and the health answers are rendered when
// the cache changes and served from these until it changes again.
struct RenderedPages {
    KeptAnswers metrics{{1, 16 * 1024 * 1024}};
    KeptAnswers health{{64, 4 * 1024 * 1024}};
};

Task<Response> list_devices(AppState& state);
Task<Response> get_ups(AppState& state, std::string name, RefreshParams params);
// `rendered` (may be null) keeps the answers between requests.
Task<Response> health_check(AppState& state, HealthParams params,
                            RenderedPages* rendered = nullptr);
Response ping();
Response root_page();
Task<Response> status_page(AppState& state);
// How long a passive-mode scrape waits for the servers: the scraper's own
// time limit less a second for the rest of the answer, else 8 s (below the
// 10 s a scraper waits by default); at least 0.5 s, at most a minute.
Clock::duration scrape_budget(std::optional<std::string_view> scrape_timeout_seconds);
Task<Response> metrics(AppState& state, RenderedPages* rendered = nullptr,
                       Clock::duration budget = std::chrono::seconds(8));

}  // namespace vh::http
