#pragma once
// The history routes: the event list, a variable's series, the live event
// stream (Server-Sent Events), the dashboard's overview and page, and the
// history's lines of /metrics. Parsing and rendering are pure; the handlers
// ask the recorder.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/recorder.hpp"
#include "http/message.hpp"
#include "util/result.hpp"

namespace vh::http {

// A time in a query: milliseconds since the epoch, or ISO 8601 UTC
// ("2026-12-16T20:00:00Z", optionally with a fraction of a second).
std::optional<history::TimeMs> parse_time(std::string_view text);
// "2026-12-16T20:00:00.000Z".
std::string format_time(history::TimeMs t);
// A duration in a query: seconds, or a number with s, m, h or d.
std::optional<history::TimeMs> parse_duration(std::string_view text);

Result<history::EventQuery> parse_event_query(std::string_view query);
// `now` fills in the defaults: the last 24 hours.
Result<history::SeriesQuery> parse_series_query(std::string_view query, history::TimeMs now);

void append_event_json(std::string& out, const history::Event& e);
std::string render_event_page(const history::EventPage& page);
std::string render_series(const history::SeriesQuery& q, const history::Series& s);
std::string render_overview(const history::Overview& o);
// One Server-Sent Events message: id, event (the kind) and data (the JSON).
std::string sse_message(const history::Event& e);
// The history's and the store's lines for /metrics.
std::string render_history_metrics(const history::Recorder& recorder);

// Whether a unit (`virtual_ups` false) or a virtual UPS of that name exists
// now. With it, a query that finds nothing for a name neither known now
// nor ever recorded answers 404 instead of an empty list.
using NameCheck = std::function<Task<bool>(std::string name, bool virtual_ups)>;

Task<Response> events_route(history::Recorder* recorder, std::string_view query,
                            NameCheck known = {});
// `sampled`: the variables the history samples; another `var` answers 400.
// Empty: any is asked for.
Task<Response> series_route(history::Recorder* recorder, std::string_view query,
                            const std::vector<std::string>& sampled = {}, NameCheck known = {});
Response overview_route(history::Recorder* recorder);
// `last_event_id`: the header of a client that resumes; the query's
// `last_event_id` does the same for clients that cannot set headers.
Task<Response> stream_route(std::shared_ptr<history::Recorder> recorder, std::string_view query,
                            std::optional<std::string_view> last_event_id);
// `poll_interval_s`: the server's poll interval, the spacing of samples
// against which the page's charts find where samples are missing.
Response dashboard_page(std::uint64_t poll_interval_s);

}  // namespace vh::http
