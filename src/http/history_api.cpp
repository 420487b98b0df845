/*
 * Turns requests for recorded UPS history into JSON pages and a server-sent event stream, and
 * writes the recorder's counters as metrics text. A query string is first parsed into a typed
 * query, with one error text for whatever is refused. The events, series and stream routes do this
 * before they look at the recorder, so a malformed query gets 400 even where history is off, and
 * only then 503. Events are written by one function for both pages and stream, so a client sees
 * the same object in either. The stream subscribes before it reads the store and uses event ids to
 * drop what it would otherwise send twice.
 */
#include "http/history_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <ctime>

#include "http/metrics.hpp"
#include "http/query.hpp"
#include "util/json_writer.hpp"
#include "util/numbers.hpp"

namespace vh::http {
namespace {

using history::TimeMs;

constexpr std::string_view kQueryError = "Failed to deserialize query string: ";

// Accepts only text that is a number from end to end: "12x", " 12", "+12" and a value beyond 64
// bits all give nullopt. A leading minus is read, so callers that need a positive number check the
// range themselves.
std::optional<std::int64_t> parse_int(std::string_view s) {
    std::int64_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Query fields of the history routes; each refuses a value it cannot read.
Field time_field(std::string_view key, std::optional<TimeMs>& out) {
    // The lambda holds a reference to `out`, so the caller's variable must outlive the field list.
    // A returned text is the reason for refusal; nullopt means the value was taken.
    return {key, [&out](std::string&& v) -> std::optional<std::string> {
                out = parse_time(v);
                if (!out) return "expected milliseconds since the epoch or an ISO 8601 UTC time";
                return std::nullopt;
            }};
}

// For checks made outside the field readers, worded with the same prefix: "Failed to deserialize
// query string: since: must be before until".
Error bad(std::string_view key, std::string_view why) {
    return make_error(std::string(kQueryError) + std::string(key) + ": " + std::string(why));
}

// An absent reading is written as null, so the key is present in each answer and a client can tell
// "not reported" from 0.
void optional_number(JsonWriter& w, std::string_view key, const std::optional<double>& v) {
    w.key(key);
    if (v)
        w.number(*v);
    else
        w.null();
}

void readings_json(JsonWriter& w, const history::Readings& r) {
    w.begin_object();
    optional_number(w, "charge", r.charge);
    optional_number(w, "runtime", r.runtime);
    optional_number(w, "load", r.load);
    w.end_object();
}

Response json(std::string body) {
    Response r;
    r.content_type = kJson;
    r.body = std::move(body);
    return r;
}

Response not_kept() {
    return text_response(503, "History is not kept (history.enabled is false)");
}

Response store_failed(const Error& e) {
    return text_response(503, "History unavailable: " + e.message);
}

}  // namespace

// Reads both forms a client may send, and whatever format_time writes. The shortest ISO form, with
// no fraction, is 20 characters long, which is where the length check below comes from.
std::optional<TimeMs> parse_time(std::string_view text) {
    // Tried first, so bare digits are always milliseconds: "2024" is about two seconds after the
    // epoch, not a year.
    if (auto n = parse_int(text)) return *n;
    // YYYY-MM-DDTHH:MM:SS[.fff]Z
    if (text.size() < 20 || text.back() != 'Z') return std::nullopt;
    // Zeroed because strptime sets only the fields its format names; timegm would otherwise read
    // indeterminate values from the others.
    std::tm tm{};
    // strptime needs a terminated string, which a string_view does not promise. `end` and `rest`
    // point into this copy, so it has to live until the last check.
    const std::string s(text);
    const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (!end) return std::nullopt;
    TimeMs ms = 0;
    std::string_view rest(end);
    if (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        // Counts all fraction digits but uses only the first three. ".5" gives ms = 5 and digits =
        // 1, then is padded to 500; ".1239" is cut to 123, not rounded.
        int digits = 0;
        while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
            if (digits < 3) ms = ms * 10 + (rest.front() - '0');
            ++digits;
            rest.remove_prefix(1);
        }
        // A point must be followed by at least one digit, so "12:00:00.Z" is refused.
        if (digits == 0) return std::nullopt;
        for (; digits < 3; ++digits) ms *= 10;
    }
    // The first check saw only the last character; this one refuses anything between the seconds
    // or fraction and the Z, such as an offset.
    if (rest != "Z") return std::nullopt;
    // timegm takes the fields as UTC whatever the process's time zone is; mktime would shift the
    // result by the local offset.
    return static_cast<TimeMs>(timegm(&tm)) * 1000 + ms;
}

std::string format_time(TimeMs t) {
    // Rounds down for times before the epoch too, since plain division rounds towards zero and
    // would leave negative milliseconds. For t = -1 this gives secs = -1 and ms = 999, written as
    // 1969-12-31T23:59:59.999Z.
    const std::time_t secs = static_cast<std::time_t>(t >= 0 ? t / 1000 : (t - 999) / 1000);
    const auto ms = static_cast<int>(t - static_cast<TimeMs>(secs) * 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return fmt::format("{}.{:03}Z", std::string_view(buf, n), ms);
}

// Returns milliseconds. A number without a suffix counts as seconds, so "90" and "90s" both give
// 90000. A suffix alone, such as "m", leaves empty text, which parse_int refuses.
std::optional<TimeMs> parse_duration(std::string_view text) {
    if (text.empty()) return std::nullopt;
    TimeMs unit = 1000;
    switch (text.back()) {
        case 's':
            text.remove_suffix(1);
            break;
        case 'm':
            unit = history::kMinute;
            text.remove_suffix(1);
            break;
        case 'h':
            unit = history::kHour;
            text.remove_suffix(1);
            break;
        case 'd':
            unit = history::kDay;
            text.remove_suffix(1);
            break;
        default:
            break;
    }
    auto n = parse_int(text);
    // The upper limit, 3,153,600,000, applies to the count before it is multiplied by the unit.
    // Even in days of 86,400,000 ms the product is about 2.7e17, well within 64 bits. Zero is
    // refused, so a step given by the client is always positive.
    if (!n || *n <= 0 || *n > 100LL * 365 * 24 * 3600) return std::nullopt;
    return *n * unit;
}

// The field readers write straight into `q` by reference, so it has to be complete before
// parse_form runs and is returned only after the checks across fields have passed.
Result<history::EventQuery> parse_event_query(std::string_view query) {
    history::EventQuery q;
    std::vector<Field> fields{
        text_field("unit", q.unit),
        text_field("virtual_ups", q.virtual_ups),
        {"kind",
         [&q](std::string&& v) -> std::optional<std::string> {
             q.kind = history::kind_from_string(v);
             if (!q.kind) return "unknown kind `" + v + "`";
             return std::nullopt;
         }},
        time_field("since", q.since),
        time_field("until", q.until),
        {"cursor",
         [&q](std::string&& v) -> std::optional<std::string> {
             auto n = parse_int(v);
             if (!n || *n <= 0) return std::string("expected a positive event id");
             // Takes back the id that render_event_page wrote as `next_cursor`, which is how a
             // client asks for the following page.
             q.before_id = *n;
             return std::nullopt;
         }},
        {"limit",
         [&q](std::string&& v) -> std::optional<std::string> {
             auto n = parse_int(v);
             // The cast keeps the comparison signed. Because values below 1 are refused here, the
             // conversion to size_t further down cannot turn a negative number into a huge limit.
             if (!n || *n < 1 || *n > static_cast<std::int64_t>(history::kMaxEventPage))
                 return fmt::format("expected 1 to {}", history::kMaxEventPage);
             q.limit = static_cast<std::size_t>(*n);
             return std::nullopt;
         }},
    };
    if (auto r = parse_form(query, fields); !r) return r.take_error();
    // A name given but left empty is refused, not treated as if the filter were absent.
    if (q.unit && q.unit->empty()) return bad("unit", "must not be empty");
    if (q.virtual_ups && q.virtual_ups->empty()) return bad("virtual_ups", "must not be empty");
    // `until` is exclusive: a range that ends where it starts holds nothing.
    if (q.since && q.until && *q.since >= *q.until) return bad("since", "must be before until");
    return q;
}

// `now` is passed in, so both defaults rest on the same instant. With neither end given the range
// is the day up to now; with only `until`, it is the day before that.
Result<history::SeriesQuery> parse_series_query(std::string_view query, TimeMs now) {
    std::optional<std::string> unit, var;
    std::optional<TimeMs> since, until;
    // `step` keeps the default of SeriesQuery unless the client sends one.
    history::SeriesQuery q;
    std::vector<Field> fields{
        text_field("unit", unit),
        text_field("var", var),
        time_field("since", since),
        time_field("until", until),
        {"step",
         [&q](std::string&& v) -> std::optional<std::string> {
             auto d = parse_duration(v);
             if (!d) return std::string("expected seconds, or a number with s, m, h or d");
             q.step = *d;
             return std::nullopt;
         }},
    };
    if (auto r = parse_form(query, fields); !r) return r.take_error();
    // A missing unit and an empty one get the same answer, since a series cannot be read without a
    // name.
    if (!unit || unit->empty())
        return make_error(std::string(kQueryError) + "missing field `unit`");
    q.unit = std::move(*unit);
    q.var = var && !var->empty() ? std::move(*var) : std::string("battery.charge");
    q.until = until.value_or(now);
    q.since = since.value_or(q.until - history::kDay);
    // Checked after the defaults are filled in, so a `since` later than now with no `until` is
    // refused as well.
    if (q.since >= q.until) return bad("since", "must be before until");
    return q;
}

// Appends to `out` without clearing it, so that callers can put text of their own around the
// object.
void append_event_json(std::string& out, const history::Event& e) {
    JsonWriter w(out);
    w.begin_object();
    w.key("id");
    w.integer(e.id);
    w.key("time");
    w.string(format_time(e.time));
    w.key("time_ms");
    w.integer(e.time);
    w.key("source_type");
    w.string(history::to_string(e.source_type));
    w.key("source");
    w.string(e.source);
    w.key("kind");
    w.string(history::to_string(e.kind));
    w.key("before");
    w.string(e.before);
    w.key("after");
    w.string(e.after);
    w.key("gained");
    w.begin_array();
    for (const auto& g : e.gained) w.string(g);
    w.end_array();
    w.key("lost");
    w.begin_array();
    for (const auto& l : e.lost) w.string(l);
    w.end_array();
    w.key("readings");
    readings_json(w, e.readings);
    // This key and the next are left out when they have no value, unlike the readings, which are
    // written as null.
    if (e.duration_ms) {
        w.key("duration_ms");
        w.integer(*e.duration_ms);
    }
    if (e.outage_start_id) {
        w.key("outage_start_id");
        w.integer(*e.outage_start_id);
    }
    w.key("detail");
    w.string(e.detail);
    w.end_object();
}

// The commas and brackets are written by hand because append_event_json starts a new JsonWriter
// for each event, and that writer knows nothing of the array around it. An empty page gives
// {"events":[],"next_cursor":null} when there is no cursor.
std::string render_event_page(const history::EventPage& page) {
    std::string out = "{\"events\":[";
    bool first = true;
    for (const auto& e : page.events) {
        if (!first) out += ',';
        first = false;
        append_event_json(out, e);
    }
    out += "],\"next_cursor\":";
    out += page.next_cursor ? std::to_string(*page.next_cursor) : "null";
    out += '}';
    return out;
}

// Repeats the query as it was resolved, so a client that left out `var`, `since` or `until` learns
// which defaults were used.
std::string render_series(const history::SeriesQuery& q, const history::Series& s) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("unit");
    w.string(q.unit);
    w.key("var");
    w.string(q.var);
    w.key("since");
    w.string(format_time(q.since));
    w.key("until");
    w.string(format_time(q.until));
    w.key("step_s");
    // Taken from the series and not from the query, so it tells the step of the points returned.
    // Dividing as double keeps parts of a second: 1500 ms is written as 1.5.
    w.number(static_cast<double>(s.step) / 1000.0);
    w.key("points");
    w.begin_array();
    for (const auto& p : s.points) {
        w.begin_object();
        w.key("t");
        // Written as the plain number, while `since` and `until` above are ISO text.
        w.integer(p.t);
        // One shape for raw samples and buckets alike (a sample: n = 1 and
        // min = max = avg), so that a client need not know the tier.
        w.key("avg");
        w.number(p.avg);
        w.key("min");
        w.number(p.min);
        w.key("max");
        w.number(p.max);
        w.key("n");
        w.integer(p.n);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

std::string render_overview(const history::Overview& o) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("virtual_ups");
    w.begin_array();
    for (const auto& v : o.virtual_ups) {
        w.begin_object();
        w.key("name");
        w.string(v.name);
        w.key("verdict");
        w.string(v.verdict);
        w.key("status");
        w.string(v.status);
        w.key("readings");
        readings_json(w, v.readings);
        w.end_object();
    }
    w.end_array();
    w.key("units");
    w.begin_array();
    for (const auto& u : o.units) {
        w.begin_object();
        w.key("name");
        w.string(u.name);
        w.key("status");
        w.string(u.status);
        w.key("comm_lost");
        w.boolean(u.comm_lost);
        w.key("readings");
        readings_json(w, u.readings);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

// The `id:` line is what a browser remembers and sends back as Last-Event-ID when it reconnects.
// The `event:` line carries the kind, so a client listens for each kind by its name. The blank
// line at the end completes the message.
std::string sse_message(const history::Event& e) {
    std::string out = fmt::format("id: {}\nevent: {}\ndata: ", e.id, history::to_string(e.kind));
    append_event_json(out, e);  // JSON text holds no line break
    out += "\n\n";
    return out;
}

std::string render_history_metrics(const history::Recorder& recorder) {
    std::string out;
    out +=
        "# HELP volthaven_events_total Events recorded since the service started, by kind.\n"
        "# TYPE volthaven_events_total counter\n";
    const auto counts = recorder.counts();
    // Pairs counts and kinds by position, so the recorder's counts must have the order of
    // kAllKinds and no more entries than it. A kind that has not occurred is still written, with
    // 0.
    for (std::size_t i = 0; i < counts.size(); ++i)
        out += fmt::format("volthaven_events_total{{kind=\"{}\"}} {}\n",
                           history::to_string(history::kAllKinds[i]), counts[i]);
    const auto h = recorder.store_health();
    out += fmt::format(
        "# HELP volthaven_store_up Whether the state directory's database is open.\n"
        "# TYPE volthaven_store_up gauge\n"
        "volthaven_store_up {}\n"
        "# HELP volthaven_store_size_bytes The database file and its write-ahead log.\n"
        "# TYPE volthaven_store_size_bytes gauge\n"
        "volthaven_store_size_bytes {}\n"
        "# HELP volthaven_store_write_errors_total Failed commits and failed writes.\n"
        "# TYPE volthaven_store_write_errors_total counter\n"
        "volthaven_store_write_errors_total {}\n"
        "# HELP volthaven_store_dropped_writes_total Writes dropped: no database or too many "
        "waiting.\n"
        "# TYPE volthaven_store_dropped_writes_total counter\n"
        "volthaven_store_dropped_writes_total {}\n"
        "# HELP volthaven_store_pending_writes Writes waiting for the writer.\n"
        "# TYPE volthaven_store_pending_writes gauge\n"
        "volthaven_store_pending_writes {}\n",
        h.available ? 1 : 0, h.size_bytes, h.write_errors, h.dropped, h.pending);
    // Before the first commit there is no time to report. The series is then left out, as a 0
    // would read as a write in 1970.
    if (h.last_write) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(h.last_write->time_since_epoch())
                .count();
        // Joins whole seconds and a remainder padded to three digits: 1700000000005 ms becomes
        // 1700000000.005. Without the padding it would read as .5.
        out += fmt::format(
            "# HELP volthaven_store_last_write_timestamp_seconds When the last commit ended.\n"
            "# TYPE volthaven_store_last_write_timestamp_seconds gauge\n"
            "volthaven_store_last_write_timestamp_seconds {}.{:03}\n",
            ms / 1000, ms % 1000);
    }
    return out;
}

namespace {

Response not_found(std::string what) {
    return text_response(404, std::move(what) + " not found");
}

// Whether `name` has ever been recorded as a unit (or a virtual UPS): a
// name the service has forgotten still has its history.
Task<bool> ever_recorded(history::Recorder& recorder, std::string name, bool virtual_ups) {
    // Only the name is set, not the kind or time range of the client's query, and a single event
    // is enough to prove that the name was recorded.
    history::EventQuery any;
    (virtual_ups ? any.virtual_ups : any.unit) = std::move(name);
    any.limit = 1;
    auto page = co_await recorder.events(std::move(any));
    // A failed read counts as no history.
    co_return page && !page->events.empty();
}

// Whether `name` is known now or has a history. (Tasks and their
// arguments are named, not temporaries: g++ 12 destroys a temporary that
// shares a full expression with co_await twice.)
Task<bool> name_exists(history::Recorder& recorder, NameCheck known, std::string name,
                       bool virtual_ups) {
    // Without a check function every name counts as existing, so an empty result is returned as it
    // is.
    if (!known) co_return true;
    // Copied because the name is needed again for the store, which is asked only when the live
    // check says no.
    std::string asked = name;
    auto now = known(std::move(asked), virtual_ups);
    if (co_await std::move(now)) co_return true;
    auto before = ever_recorded(recorder, std::move(name), virtual_ups);
    co_return co_await std::move(before);
}

}  // namespace

// `query` is read only before the first co_await; afterwards the parsed copy is used. The recorder
// is a plain pointer and must stay alive until the task ends.
Task<Response> events_route(history::Recorder* recorder, std::string_view query, NameCheck known) {
    auto q = parse_event_query(query);
    if (!q) co_return text_response(400, q.error().message);
    if (!recorder || !recorder->enabled()) co_return not_kept();
    // Copied because `q` is moved into the recorder's call below, while the names are still needed
    // to explain an empty page.
    const auto unit = q->unit;
    const auto virtual_ups = q->virtual_ups;
    auto page = co_await recorder->events(std::move(*q));
    if (!page) co_return store_failed(page.error());
    // The names are checked only when nothing was found, so a page with events costs no further
    // lookup. A known name with no match in the range gets 200 and an empty list, an unknown one
    // 404.
    if (page->events.empty()) {
        // Nothing found: say so when it is the name that is wrong.
        if (unit) {
            auto exists = name_exists(*recorder, known, *unit, false);
            if (!co_await std::move(exists)) co_return not_found("UPS '" + *unit + "'");
        }
        if (virtual_ups) {
            auto exists = name_exists(*recorder, known, *virtual_ups, true);
            if (!co_await std::move(exists))
                co_return not_found("Virtual UPS '" + *virtual_ups + "'");
        }
    }
    co_return json(render_event_page(*page));
}

Task<Response> series_route(history::Recorder* recorder, std::string_view query,
                            const std::vector<std::string>& sampled, NameCheck known) {
    auto q = parse_series_query(query, history::now_ms());
    if (!q) co_return text_response(400, q.error().message);
    // An empty `sampled` list means no restriction. The default variable is checked too, so a
    // request without `var` is refused when battery.charge is not among those sampled.
    if (!sampled.empty() && std::find(sampled.begin(), sampled.end(), q->var) == sampled.end()) {
        std::string list;
        for (const auto& v : sampled) list += (list.empty() ? "" : ", ") + v;
        co_return text_response(
            400, bad("var", "`" + q->var + "` is not sampled (history.variables: " + list + ")")
                     .message);
    }
    if (!recorder || !recorder->enabled()) co_return not_kept();
    // Passed without a move, since the name and the range are needed again for the 404 and for the
    // answer.
    auto s = co_await recorder->series(*q);
    if (!s) co_return store_failed(s.error());
    if (s->points.empty()) {
        // A virtual UPS's name is known too, though it has no samples.
        auto unit = name_exists(*recorder, known, q->unit, false);
        bool exists = co_await std::move(unit);
        if (!exists) {
            auto entry = name_exists(*recorder, known, q->unit, true);
            exists = co_await std::move(entry);
        }
        if (!exists) co_return not_found("UPS '" + q->unit + "'");
    }
    co_return json(render_series(*q, *s));
}

Response overview_route(history::Recorder* recorder) {
    if (!recorder || !recorder->enabled()) return not_kept();
    return json(render_overview(recorder->overview()));
}

namespace {

// How long the stream stays silent at most: a comment line then keeps
// proxies and the client's own time limit from closing it.
constexpr std::chrono::seconds kKeepAlive{15};
// Also the mark for the end of the backlog: a page shorter than this is the last one.
constexpr std::size_t kBacklogPage = 200;

// Each call of next() gives one piece of the body: first a greeting, then pages of missed events
// from the store, then live events. nullopt ends the stream. The subscription already exists while
// the backlog is read, so events recorded meanwhile are not lost between the two; those that
// arrive by both ways are dropped by their id.
class EventStream final : public BodyStream {
  public:
    // Without a resume id the stream starts with live events only. A resume id of 0 is different:
    // it reads the backlog from the first id above 0.
    EventStream(std::shared_ptr<history::Recorder> recorder,
                std::shared_ptr<history::Subscription> sub, std::optional<std::int64_t> resume)
        : recorder_(std::move(recorder)),
          sub_(std::move(sub)),
          last_(resume.value_or(0)),
          backlog_(resume.has_value()) {}
    // The shared pointer to the recorder keeps it alive until this call has been made.
    ~EventStream() override { recorder_->unsubscribe(sub_); }

    Task<std::optional<std::string>> next() override {
        if (!started_) {
            started_ = true;
            // Sent at once, before any wait, so the client gets data as soon as it connects.
            // `retry` asks it to wait 3000 ms before it reconnects.
            co_return std::string(": volthaven events\nretry: 3000\n\n");
        }
        // An overflowed subscription has a gap, so the stream ends instead of going on without the
        // missed events.
        if (sub_->overflowed()) co_return std::nullopt;
        if (backlog_) {
            // Goes on from the last id sent, which render() moves forward. With 450 events missed,
            // three calls send 200, 200 and 50, and the third clears the flag. With exactly 400
            // the third page is empty, and the same call goes on to wait for live events.
            auto missed = co_await recorder_->events_after(last_, kBacklogPage);
            if (!missed) co_return std::nullopt;
            if (missed->size() < kBacklogPage) backlog_ = false;
            if (!missed->empty()) co_return render(*missed);
        }
        auto events = co_await sub_->next(kKeepAlive);
        // Checked again because the queue may have overflowed during the wait; the events just
        // received are then not sent.
        if (sub_->overflowed()) co_return std::nullopt;  // resumes from the store
        if (events.empty()) co_return std::string(": keep-alive\n\n");
        co_return render(events);
    }

    void cancel() override { sub_->cancel(); }

  private:
    std::string render(const std::vector<history::Event>& events) {
        std::string out;
        for (const auto& e : events) {
            // Relies on events coming in ascending order of id. With last_ = 42, a batch of 41, 42
            // and 43 sends only 43.
            if (e.id <= last_) continue;  // read from the store already
            out += sse_message(e);
            last_ = e.id;
        }
        // A batch made up wholly of repeats would give an empty piece; a comment line, which
        // clients ignore, takes its place.
        if (out.empty()) out = ": keep-alive\n\n";
        return out;
    }

    std::shared_ptr<history::Recorder> recorder_;
    std::shared_ptr<history::Subscription> sub_;
    // The highest id sent so far, or the id the client resumes from.
    std::int64_t last_;
    bool backlog_;
    bool started_ = false;
};

}  // namespace

Task<Response> stream_route(std::shared_ptr<history::Recorder> recorder, std::string_view query,
                            std::optional<std::string_view> last_event_id) {
    std::optional<std::string> from_query;
    std::vector<Field> fields{text_field("last_event_id", from_query)};
    if (auto r = parse_form(query, fields); !r) co_return text_response(400, r.error().message);
    std::optional<std::int64_t> resume;
    std::optional<std::string_view> given = last_event_id;
    if (from_query) given = *from_query;
    if (given) {
        auto n = parse_int(*given);
        // 0 is accepted and asks for the whole backlog. An id that is present but empty or not a
        // number is refused, not ignored.
        if (!n || *n < 0) co_return text_response(400, "Last-Event-ID must be an event id");
        resume = *n;
    }
    if (!recorder || !recorder->enabled()) co_return not_kept();
    auto ex = co_await asio::this_coro::executor;
    // Must come before the stream's first read of the store: an event recorded between a read and
    // a later subscription would reach the client by neither way.
    auto sub = recorder->subscribe(ex);
    if (!sub) co_return text_response(503, "Too many event streams open");
    Response r;
    r.content_type = "text/event-stream";
    // The response shares ownership of the stream, and the stream holds the subscription and a
    // share of the recorder. Dropping the last reference therefore ends the subscription.
    r.stream = std::make_shared<EventStream>(recorder, std::move(sub), resume);
    co_return r;
}

}  // namespace vh::http
