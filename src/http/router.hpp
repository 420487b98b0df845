#pragma once
// The route table, the API-key guard and the transport-neutral request and
// response types the HTTP server hands to them.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "state/app_state.hpp"
#include "util/async.hpp"

namespace vh::history {
class Recorder;
}
namespace vh::notify {
class Notifier;
}

namespace vh::http {

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kTextHtml = "text/html; charset=utf-8";
inline constexpr std::string_view kJson = "application/json";

// Views into the server's parsed request; valid until the response is sent.
struct Request {
    std::string_view method;
    std::string_view target;                        // origin form: path and query
    std::optional<std::string_view> api_key;        // the first "X-API-Key" header
    std::optional<std::string_view> last_event_id;  // the first "Last-Event-ID" header
    // The first "X-Prometheus-Scrape-Timeout-Seconds" header: how long the
    // scraper waits for the metrics page.
    std::optional<std::string_view> scrape_timeout = {};
};

// A body sent piece by piece, for as long as it lasts (an event stream):
// sent without a length, and the connection closes after it.
class BodyStream {
  public:
    virtual ~BodyStream() = default;
    // The next piece; nullopt when the body ends. Runs on the connection's
    // executor.
    virtual Task<std::optional<std::string>> next() = 0;
    // From any thread: the connection is closing; next() returns soon.
    virtual void cancel() = 0;
};

struct Response {
    unsigned status = 200;
    std::string_view content_type;  // empty: no Content-Type header
    std::string body;
    bool allow_get_head = false;  // 405: adds "Allow: GET, HEAD"
    // When set, the body instead of `body`: an answer rendered once and sent
    // from the same buffer to every request that asks for it.
    std::shared_ptr<const std::string> shared_body;
    // When set, the body is this stream instead.
    std::shared_ptr<BodyStream> stream;

    bool allow_post = false;  // 405: adds "Allow: POST"

    std::string_view body_text() const { return shared_body ? *shared_body : body; }
};

Response text_response(unsigned status, std::string body);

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
