/*
 * Turns the state of notification targets into Prometheus text and JSON, and answers the two
 * routes that show that state and send a test. The render functions work on values passed to them
 * and never touch a notifier; the route functions ask the notifier, then wrap the rendered text in
 * a Response. Times leave in two units: seconds with a fraction in the metrics, whole milliseconds
 * in the JSON. Both routes accept a null notifier.
 */
#include "http/notify_api.hpp"

#include <fmt/format.h>

#include "http/metrics.hpp"
#include "http/query.hpp"
#include "util/json_writer.hpp"

namespace vh::http {
namespace {

// Rounds to whole milliseconds first, so the value carries the three decimals that
// render_notify_metrics prints: 1500 ms after the epoch becomes 1.5 and is shown as 1.500.
double seconds(std::chrono::system_clock::time_point t) {
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch())
                   .count()) /
           1000.0;
}

// Leaves out the braces so that a caller can add labels after it: the name ops gives target="ops",
// to which the counters append an outcome.
std::string labels(const notify::TargetStatus& t) {
    std::string out = "target=\"";
    append_label_value(out, t.name);
    return out + "\"";
}

// Writes a value in both cases, because the caller has already written the key and a key without a
// value would break the JSON.
void optional_time(JsonWriter& w, const std::optional<std::chrono::system_clock::time_point>& t) {
    if (!t) {
        w.null();
        return;
    }
    w.integer(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count());
}

Response json(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.content_type = kJson;
    r.body = std::move(body);
    return r;
}

}  // namespace

std::string render_notify_metrics(const std::vector<notify::TargetStatus>& targets) {
    // Without targets even the HELP and TYPE lines are left out, so the page names no metric that
    // has no samples.
    if (targets.empty()) return {};
    std::string out =
        "# HELP volthaven_notifications_total Notification attempts by target and outcome "
        "(delivered, retried: failed and tried again, failed: given up, dropped: pushed out of a "
        "full queue).\n"
        "# TYPE volthaven_notifications_total counter\n";
    // The samples of one metric must stay together under their HELP and TYPE lines, hence one loop
    // over the targets per metric. Zero counts are written too, so a series exists before its
    // first event.
    for (const auto& t : targets) {
        const auto l = labels(t);
        // Doubled braces print a single literal one, so the three opening braces are a literal
        // brace followed by the placeholder for the labels.
        out += fmt::format("volthaven_notifications_total{{{},outcome=\"delivered\"}} {}\n", l,
                           t.delivered);
        out += fmt::format("volthaven_notifications_total{{{},outcome=\"retried\"}} {}\n", l,
                           t.retried);
        out +=
            fmt::format("volthaven_notifications_total{{{},outcome=\"failed\"}} {}\n", l, t.failed);
        out += fmt::format("volthaven_notifications_total{{{},outcome=\"dropped\"}} {}\n", l,
                           t.dropped);
    }
    out +=
        "# HELP volthaven_notification_queue_length Deliveries waiting, per target.\n"
        "# TYPE volthaven_notification_queue_length gauge\n";
    for (const auto& t : targets)
        out += fmt::format("volthaven_notification_queue_length{{{}}} {}\n", labels(t), t.queued);
    out +=
        "# HELP volthaven_notification_last_success_timestamp_seconds When a delivery to the "
        "target last succeeded (absent: not in this run).\n"
        "# TYPE volthaven_notification_last_success_timestamp_seconds gauge\n";
    // A target without a success gets no sample, since a zero would read as a success in 1970.
    for (const auto& t : targets)
        if (t.last_success)
            out +=
                fmt::format("volthaven_notification_last_success_timestamp_seconds{{{}}} {:.3f}\n",
                            labels(t), seconds(*t.last_success));
    return out;
}

std::string render_notify_status(const std::vector<notify::TargetStatus>& targets) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("targets");
    w.begin_array();
    for (const auto& t : targets) {
        w.begin_object();
        w.key("name");
        w.string(t.name);
        w.key("url");
        w.string(t.url);
        w.key("health");
        w.string(t.health);
        w.key("queued");
        w.number(static_cast<std::uint64_t>(t.queued));
        w.key("delivered");
        w.number(t.delivered);
        w.key("retried");
        w.number(t.retried);
        w.key("failed");
        w.number(t.failed);
        w.key("dropped");
        w.number(t.dropped);
        w.key("last_success_ms");
        optional_time(w, t.last_success);
        w.key("last_failure_ms");
        optional_time(w, t.last_failure);
        w.key("last_error");
        w.string(t.last_error);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

std::string render_test_answer(std::string_view target, const notify::TestAnswer& a) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("target");
    w.string(target);
    w.key("delivered");
    w.boolean(a.delivered);
    w.key("status");
    // Zero is written as null, so a reader cannot take it for a response code; 503 is written as
    // 503.
    if (a.status)
        w.number(static_cast<std::uint64_t>(a.status));
    else
        w.null();
    w.key("error");
    w.string(a.error);
    w.key("answer");
    w.string(a.body);
    w.key("elapsed_ms");
    w.integer(a.elapsed.count());
    w.end_object();
    return out;
}

Response notify_status_route(const notify::Notifier* notifier) {
    return json(200, render_notify_status(notifier ? notifier->status()
                                                   : std::vector<notify::TargetStatus>{}));
}

// The notifier is held by value, so the coroutine keeps it alive while the test is awaited.
// `query` is only a view: its text must stay valid until the loop has ended, after which nothing
// reads it.
Task<Response> notify_test_route(std::shared_ptr<notify::Notifier> notifier,
                                 std::string_view query) {
    std::optional<std::string> target;
    // Each turn cuts one pair off the front: "a=1&target=ops+1" yields "a=1", which is skipped,
    // then "target=ops+1", which sets the target to "ops 1".
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq), PlusSign::space) != "target") continue;
        // Tests whether the key was seen, not whether it had text, so "target=&target=x" is
        // refused as well.
        if (target) co_return text_response(400, "`target` given twice");
        target = eq == std::string_view::npos
                     ? std::string()
                     : percent_decode(pair.substr(eq + 1), PlusSign::space);
    }
    if (!target || target->empty()) co_return text_response(400, "`target` is required");
    if (!notifier) co_return text_response(404, "No such notification target");
    // Named, not a temporary: g++ 12 destroys a temporary that shares a
    // full expression with co_await twice.
    auto testing = notifier->test(*target);
    auto answer = co_await std::move(testing);
    // An unknown name gets the same reply as a null notifier.
    if (!answer) co_return text_response(404, "No such notification target");
    // The 409 body holds only the target and the error, with none of the delivery fields that
    // render_test_answer writes.
    if (answer->busy) {
        std::string body;
        JsonWriter w(body);
        w.begin_object();
        w.key("target");
        w.string(*target);
        w.key("error");
        w.string(answer->error);
        w.end_object();
        co_return json(409, std::move(body));
    }
    // The receiver's verdict is in the body; the request itself succeeded.
    co_return json(200, render_test_answer(*target, *answer));
}

}  // namespace vh::http
