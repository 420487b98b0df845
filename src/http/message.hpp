#pragma once
// The transport-neutral request and response that the HTTP server hands to
// the router and its handlers.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/async.hpp"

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
    // An "X-VoltHaven-Notification" header: a gateway's notification
    // delivery, which this gateway's routes refuse (a target pointing here).
    bool notification = false;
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

// A plain-text answer.
inline Response text_response(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.content_type = kTextPlain;
    r.body = std::move(body);
    return r;
}

}  // namespace vh::http
