#pragma once
// The route table and the API-key guard, which the HTTP server hands each
// request (message.hpp) to.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "state/app_state.hpp"
#include "util/async.hpp"

namespace vh::history {
class Recorder;
}
namespace vh::notify {
class Notifier;
}

namespace vh::http {

enum class Route {
    Root,
    List,
    Ups,
    Health,
    Ping,
    Status,
    Metrics,
    Events,
    EventStream,
    History,
    Overview,
    Dashboard,
    Notify,
    NotifyTest,
    NotFound
};

struct RouteMatch {
    Route route = Route::NotFound;
    std::string_view segment;  // "/api/ups/{name}": the raw segment
};

// Matches the raw path (without query) exactly; "{name}" is one non-empty
// segment. No trailing-slash or case folding.
RouteMatch match_route(std::string_view path);

// "/", "/api/list", "/api/ups/{name}", "/api/health", the history's
// "/api/events", "/api/events/stream", "/api/history", "/api/overview", the
// notifications' "/api/notify" and "/api/notify/test", and the fallback.
bool is_guarded(Route route);

// The guard's decision: no secret accepts everything; otherwise the header
// must be present, hold only tab and 0x20..0x7E, and equal the secret
// (compared in constant time).
bool api_key_accepted(const std::optional<std::string>& secret,
                      std::optional<std::string_view> header);

// The answers rendered once and served many times (handlers.hpp).
struct RenderedPages;

struct Router {
    explicit Router(std::shared_ptr<AppState> s, std::shared_ptr<history::Recorder> h = nullptr,
                    std::shared_ptr<notify::Notifier> n = nullptr);

    // Routes one request: guard, method check, extraction, handler.
    // HEAD is answered like GET; the server drops the body.
    Task<Response> handle(const Request& req) const;

    std::shared_ptr<AppState> state;  // read by the guard, handed to every handler
    std::shared_ptr<RenderedPages> rendered;
    std::shared_ptr<history::Recorder> history;  // null: no history kept
    std::shared_ptr<notify::Notifier> notifier;  // null: no notifications
};

std::shared_ptr<Router> build_router(std::shared_ptr<AppState> state);
std::shared_ptr<Router> build_router(std::shared_ptr<AppState> state,
                                     std::shared_ptr<history::Recorder> history,
                                     std::shared_ptr<notify::Notifier> notifier = nullptr);

}  // namespace vh::http
