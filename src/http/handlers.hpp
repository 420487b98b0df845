#pragma once
// The route handlers. Each receives the shared state and its extracted
// parameters and produces the whole response.
#include <string>
#include <vector>

#include "http/query.hpp"
#include "http/router.hpp"
#include "state/app_state.hpp"
#include "util/async.hpp"

namespace vh::http {

Task<Response> list_devices(AppState& state);
Task<Response> get_ups(AppState& state, std::string name, RefreshParams params);
Task<Response> health_check(AppState& state, HealthParams params);
Response ping();
Response root_page();
Task<Response> status_page(AppState& state);
Task<Response> metrics(AppState& state);

}  // namespace vh::http
