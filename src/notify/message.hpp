#pragma once
// What a notification says and to whom, without any I/O: receiver URLs,
// which events a target wants, the JSON body, bodies from a target's
// template, the signature header and the retry back-off.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "history/event.hpp"
#include "util/result.hpp"

namespace vh::notify {

using history::Event;
using history::EventKind;

// Version of the body's layout; a receiver can check it. Fields are only
// ever added under the same version.
inline constexpr int kSchemaVersion = 1;

struct Url {
    bool tls = false;  // https
    std::string host;  // a name or an address (IPv6 without brackets)
    std::uint16_t port = 0;
    std::string target;  // path and query, at least "/"
};
// http://host[:port][/path][?query] or https://...; no user information,
// no fragment, no spaces or control characters.
Result<Url> parse_url(std::string_view text);

// Names a target's `kinds` may hold: every history kind, and two that pick
// events out: "low_battery" (LB gained) and "forced_shutdown" (FSD gained,
// or the emulator's FSD latch set).
bool is_known_kind(std::string_view name);
// The names `e` answers to: its own kind, and the two above where they apply.
std::vector<std::string_view> kind_names(const Event& e);
// Outages, low battery, forced shutdown and its release, reachability and
// verdicts; what a target without `kinds` gets.
const std::vector<std::string>& default_kinds();

struct Filter {
    std::set<std::string, std::less<>> kinds;
    std::set<std::string, std::less<>> units;  // empty and no tags: all sources
    std::set<std::string, std::less<>> tags;
};
// `source_tags`: the tags of the event's source (a unit's server's tags, a
// virtual UPS's tag).
bool matches(const Filter& f, const Event& e, const std::vector<std::string>& source_tags);

// High: losing it would hide a power or reachability change. Low: status
// detail, inventory, the gateway's own start and stop. A full queue drops
// low ones first.
enum class Priority { low = 0, high = 1 };
Priority priority_of(const Event& e);

// What a notification adds to the event.
struct Context {
    std::string target;
    int flaps = 0;      // outages folded into this one by the debounce
    bool test = false;  // sent by the test button, not by an event
};

// One short English sentence: "seq1 is on battery (charge 71 %, runtime 17 min)."
std::string sentence(const Event& e, const Context& c);
// "2026-12-16T20:00:00.000Z".
std::string iso_time(history::TimeMs t);
// The JSON body (see README, "Notifications").
std::string render_json(const Event& e, const Context& c);

// A body template: text with {{placeholder}}s. Every value is inserted
// escaped as the inside of a JSON string, so a value can never end the
// string it stands in; {{json}} inserts the whole JSON body as a value.
class Template {
  public:
    // Fails on an unknown placeholder or an unclosed "{{".
    static Result<Template> compile(std::string_view text);
    std::string render(const Event& e, const Context& c) const;

  private:
    struct Piece {
        bool placeholder = false;
        std::string text;  // literal text, or the placeholder's name
    };
    std::vector<Piece> pieces_;
};
// The names a template may use.
const std::vector<std::string_view>& placeholders();

// The signature header's value for `body` sent at `timestamp` (Unix
// seconds): "sha256=" and the lower-case hex HMAC-SHA256, keyed with the
// secret, of the timestamp's decimal digits, ".", and the body.
std::string signature(std::string_view secret, std::int64_t timestamp, std::string_view body);

inline constexpr std::string_view kTimestampHeader = "X-VoltHaven-Timestamp";
inline constexpr std::string_view kSignatureHeader = "X-VoltHaven-Signature";
inline constexpr std::string_view kEventIdHeader = "X-VoltHaven-Event-Id";
// On every delivery and test POST; the gateway's own HTTP routes refuse a
// request that carries it, so a target that points back at the gateway
// ends at the first hop instead of feeding itself.
inline constexpr std::string_view kNotificationHeader = "X-VoltHaven-Notification";

// The wait before retry `attempt` (1: after the first failure): `initial`
// doubled each time, at most `max`, then spread by jitter: the wait is
// between half of it and all of it, `unit_random` (in [0, 1)) choosing
// where.
std::chrono::milliseconds backoff(std::uint64_t attempt, std::chrono::milliseconds initial,
                                  std::chrono::milliseconds max, double unit_random);

}  // namespace vh::notify
