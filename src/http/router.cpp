/*
 * Leads a request to the handler for its path. Router::handle passes it through a fixed series of
 * gates: notification deliveries are refused, the path is matched, the API key is checked, unknown
 * paths are answered, and then the method is tested. Only after that does a handler run, with the
 * shared state, history recorder, notifier or rendered pages that the Router holds.
 */
#include "http/router.hpp"

#include <algorithm>
#include <utility>

#include "http/handlers.hpp"
#include "http/history_api.hpp"
#include "http/metrics.hpp"
#include "http/notify_api.hpp"
#include "http/query.hpp"
#include "util/text.hpp"

namespace vh::http {
namespace {

// Ends in a slash, and match_route asks for at least one character after it, so "/api/ups/" by
// itself is not found.
constexpr std::string_view kUpsPrefix = "/api/ups/";

// Strips the scheme and authority of an absolute-form target.
std::string_view origin_form(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() && target.substr(0, scheme.size()) == scheme) {
            target.remove_prefix(scheme.size());
            const auto slash = target.find_first_of("/?");
            if (slash == std::string_view::npos) return "/";
            target.remove_prefix(slash);
            if (target.front() == '?') return "/";  // only "/" matches, and it reads no query
            return target;
        }
    }
    return target;
}

// Takes its arguments by value, since a coroutine can suspend and references to a caller's locals
// might then dangle. A virtual name is looked up in the emulator's configuration alone; without an
// emulator no virtual name is known.
Task<bool> name_known(std::shared_ptr<AppState> state, std::string name, bool virtual_ups) {
    if (virtual_ups) {
        const auto& emulator = state->config().emulator;
        if (!emulator) co_return false;
        co_return std::any_of(emulator->virtual_ups.begin(), emulator->virtual_ups.end(),
                              [&](const VirtualUpsConfig& v) { return v.name == name; });
    }
    co_return co_await state->has_device(name);
}

// The lambda owns a share of the state, and each call copies it into the coroutine, so a running
// check does not depend on the lambda or on the caller's pointer.
NameCheck name_check(const std::shared_ptr<AppState>& state) {
    return [state](std::string name, bool virtual_ups) {
        return name_known(state, std::move(name), virtual_ups);
    };
}

Response unauthorized() {
    return text_response(401, "Unauthorized");
}

}  // namespace

// Paths are compared exactly, so "/status/" is not found. The returned segment is a view into
// `path` and is still percent-encoded.
RouteMatch match_route(std::string_view path) {
    if (path == "/") return {Route::Root, {}};
    if (path == "/api/list") return {Route::List, {}};
    if (path == "/api/health") return {Route::Health, {}};
    if (path == "/ping") return {Route::Ping, {}};
    if (path == "/status") return {Route::Status, {}};
    if (path == "/metrics") return {Route::Metrics, {}};
    if (path == "/api/events") return {Route::Events, {}};
    if (path == "/api/events/stream") return {Route::EventStream, {}};
    if (path == "/api/history") return {Route::History, {}};
    if (path == "/api/overview") return {Route::Overview, {}};
    if (path == "/dashboard") return {Route::Dashboard, {}};
    if (path == "/api/notify") return {Route::Notify, {}};
    if (path == "/api/notify/test") return {Route::NotifyTest, {}};
    // Because decoding waits until after the match, "/api/ups/a%2Fb" is one segment and names the
    // unit "a/b", while "/api/ups/a/b" has two and is not found.
    if (path.size() > kUpsPrefix.size() && path.substr(0, kUpsPrefix.size()) == kUpsPrefix) {
        std::string_view segment = path.substr(kUpsPrefix.size());
        if (segment.find('/') == std::string_view::npos) return {Route::Ups, segment};
    }
    return {Route::NotFound, {}};
}

// There is no default case, so a compiler can warn when a new route is missing here; the final
// return keeps such a route behind the key until it is listed.
bool is_guarded(Route route) {
    switch (route) {
        case Route::Root:
        case Route::List:
        case Route::Ups:
        case Route::Health:
        case Route::Events:
        case Route::EventStream:
        case Route::History:
        case Route::Overview:
        case Route::Notify:
        case Route::NotifyTest:
        case Route::NotFound:
            return true;
        case Route::Ping:
        case Route::Status:
        case Route::Metrics:
        case Route::Dashboard:
            return false;
    }
    return true;
}

// Without a configured secret every request passes, whatever its header. With one, the header may
// hold only tabs and the characters 0x20 to 0x7E, so a secret with any other byte can never be
// matched.
bool api_key_accepted(const std::optional<std::string>& secret,
                      std::optional<std::string_view> header) {
    if (!secret) return true;
    if (!header) return false;
    for (char ch : *header) {
        // Plain char may be signed, and a byte such as 0xC3 would then compare as negative.
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    // An ordinary == may stop at the first difference, and its timing would then show how much of
    // the key was right.
    return constant_time_equals(*header, *secret);
}

// `rendered` is created here, so each Router has its own and it is never null. `history` and
// `notifier` may be null, which is why handle tests them before it reads from them.
Router::Router(std::shared_ptr<AppState> s, std::shared_ptr<history::Recorder> h,
               std::shared_ptr<notify::Notifier> n)
    : state(std::move(s)),
      rendered(std::make_shared<RenderedPages>()),
      history(std::move(h)),
      notifier(std::move(n)) {}

std::shared_ptr<Router> build_router(std::shared_ptr<AppState> state) {
    return std::make_shared<Router>(std::move(state));
}

std::shared_ptr<Router> build_router(std::shared_ptr<AppState> state,
                                     std::shared_ptr<history::Recorder> history,
                                     std::shared_ptr<notify::Notifier> notifier) {
    return std::make_shared<Router>(std::move(state), std::move(history), std::move(notifier));
}

// `path`, `query` and the matched segment are views into `req.target`, and the handlers borrow
// members of this Router. Both the request and the Router must therefore outlive the returned
// task.
Task<Response> Router::handle(const Request& req) const {
    std::string_view target = origin_form(req.target);
    const auto qmark = target.find('?');
    const std::string_view path = target.substr(0, qmark);
    const std::string_view query =
        qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);

    // A notification delivery (this gateway's or another's) is never a
    // request for this gateway: a target that points here stops at once,
    // whatever the route, instead of pressing the test button again.
    if (req.notification)
        co_return text_response(
            403, "A notification delivery is not accepted here: this is a gateway's own HTTP API");
    const RouteMatch m = match_route(path);
    // Comes before the test for unknown paths, so a client without the key gets 401 for these too
    // and cannot tell them from guarded routes.
    if (is_guarded(m.route) && !api_key_accepted(state->config().server.api_secret, req.api_key))
        co_return unauthorized();
    if (m.route == Route::NotFound) co_return Response{404, {}, {}, false};
    // The test button sends something: POST only.
    if (m.route == Route::NotifyTest) {
        // This route is settled ahead of the general method test below, which would refuse its
        // POST.
        if (req.method != "POST") {
            Response r{405, {}, {}, false};
            r.allow_post = true;
            co_return r;
        }
        co_return co_await notify_test_route(notifier, query);
    }
    if (req.method != "GET" && req.method != "HEAD") co_return Response{405, {}, {}, true};

    AppState& s = *state;
    switch (m.route) {
        case Route::Root:
            co_return root_page();
        case Route::List:
            co_return co_await list_devices(s);
        case Route::Ups: {
            // In a path a plus sign is itself, so "a+b" stays as it is and only "%20" gives a
            // space. Escapes can produce any byte, so a name such as "%FF" is refused with 400;
            // query values are repaired instead.
            std::string name = percent_decode(m.segment, PlusSign::literal);
            if (!is_valid_utf8(name)) co_return text_response(400, "Invalid UTF-8 in `name`");
            auto params = parse_refresh_params(query);
            if (!params) co_return text_response(400, params.error().message);
            co_return co_await get_ups(s, std::move(name), *params);
        }
        case Route::Health: {
            auto params = parse_health_params(query);
            if (!params) co_return text_response(400, params.error().message);
            co_return co_await health_check(s, std::move(*params), rendered.get());
        }
        case Route::Ping:
            co_return ping();
        case Route::Status:
            co_return co_await status_page(s);
        case Route::Metrics: {
            auto page = co_await metrics(s, rendered.get(), scrape_budget(req.scrape_timeout));
            // With neither source enabled the page is returned as it came, without a copy.
            const bool with_history = history && history->enabled();
            const bool with_notify = notifier && notifier->enabled();
            if (with_history || with_notify) {
                // Counters of their own, outside the page kept per generation.
                std::string body(page.body_text());
                const auto& site = s.config().server.site;
                if (with_history) append_with_site(body, render_history_metrics(*history), site);
                if (with_notify)
                    append_with_site(body, render_notify_metrics(notifier->status()), site);
                // `body` now carries the page text and the added lines, so the shared body has to
                // go; the response would otherwise hold two bodies that differ.
                page.shared_body.reset();
                page.body = std::move(body);
            }
            co_return page;
        }
        case Route::Events: {
            // Named, not temporaries: g++ 12 destroys a temporary that
            // shares a full expression with co_await twice.
            NameCheck known = name_check(state);
            // The recorder is passed as a borrowed pointer, possibly null; the Router's own share
            // keeps it alive while the task is awaited.
            auto events = events_route(history.get(), query, std::move(known));
            co_return co_await std::move(events);
        }
        case Route::EventStream:
            co_return co_await stream_route(history, query, req.last_event_id);
        case Route::History: {
            NameCheck known = name_check(state);
            auto series =
                series_route(history.get(), query, s.config().history.variables, std::move(known));
            co_return co_await std::move(series);
        }
        case Route::Overview:
            co_return overview_route(history.get());
        case Route::Dashboard:
            co_return dashboard_page(s.config().server.poll_interval);
        case Route::Notify:
            co_return notify_status_route(notifier.get());
        // Both were answered before the switch and are listed only so that it names them without a
        // default case.
        case Route::NotifyTest:
        case Route::NotFound:
            break;
    }
    co_return Response{404, {}, {}, false};
}

}  // namespace vh::http
