#pragma once
// The route handlers. Each receives the shared state and its extracted
// parameters and produces the whole response.
#include <string>
#include <vector>

#include "http/query.hpp"
#include "http/router.hpp"
#include "state/app_state.hpp"
#include "state/render_memo.hpp"
#include "util/async.hpp"

namespace vh::http {

// A rendered health answer and what its rendering logged beyond the
// request's own line, so that serving it again logs the same.
struct HealthAnswer {
    std::string body;
    std::vector<std::string> devices;  // looked up in the cache, in order
    bool name_was_tag = false;         // `name` matched a tag, not a device
};

// In active mode the metrics page and the health answers are rendered when
// the cache changes and served from these until it changes again.
struct RenderedPages {
    RenderMemo<std::string> metrics{{1, 16 * 1024 * 1024}};
    RenderMemo<HealthAnswer> health{{64, 4 * 1024 * 1024}};
};

Task<Response> list_devices(AppState& state);
Task<Response> get_ups(AppState& state, std::string name, RefreshParams params);
// `rendered` (may be null) keeps the answers between requests.
Task<Response> health_check(AppState& state, HealthParams params,
                            RenderedPages* rendered = nullptr);
Response ping();
Response root_page();
Task<Response> status_page(AppState& state);
Task<Response> metrics(AppState& state, RenderedPages* rendered = nullptr);

}  // namespace vh::http
