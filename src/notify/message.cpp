/*
 * Decides whether an event concerns a target, ranks it, and puts it into words, JSON or the
 * target's own template. Filtering and the ranking of status changes both rest on kind_names(), so
 * a change that gained LB or FSD is treated alike in both. The English sentence is built in one
 * place and reused by the JSON body and by templates, which can also embed that whole body.
 * Template names are checked at compile time, so rendering has no error to report. Apart from
 * constant tables nothing is kept between calls: secret, timestamp and randomness come in as
 * arguments.
 */
#include "notify/message.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "util/json_writer.hpp"

namespace vh::notify {
namespace {

// Compares whole words and is case-sensitive: "LB" is found only as an element of its own, not
// inside a longer word.
bool has_word(const std::vector<std::string>& words, std::string_view w) {
    return std::find(words.begin(), words.end(), w) != words.end();
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "71", "12.5": a reading as people read it.
std::string number_text(double v) {
    // The bound keeps the cast to long long in range. 71.0 gives "71" and 12.34 gives "12.3"; NaN
    // and infinity fail the test and go to the format below.
    if (std::floor(v) == v && std::fabs(v) < 1e15)
        return fmt::format("{}", static_cast<long long>(v));
    return fmt::format("{:.1f}", v);
}

// Rounds down and shows at most two units: 59999 ms is "59 s", 1050000 ms is "17 min 30 s", and
// 3725000 ms is "1 h 2 min" with the 5 s dropped.
std::string duration_text(std::int64_t ms) {
    const std::int64_t s = ms / 1000;
    if (s < 60) return fmt::format("{} s", s);
    if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
    return fmt::format("{} h {} min", s / 3600, (s % 3600) / 60);
}

// The result brings its own leading space and brackets, and is empty without readings, so
// sentence() can append it before the full stop unconditionally.
std::string readings_text(const history::Readings& r) {
    std::vector<std::string> parts;
    if (r.charge) parts.push_back("charge " + number_text(*r.charge) + " %");
    if (r.runtime)
        parts.push_back("runtime " + duration_text(static_cast<std::int64_t>(*r.runtime * 1000)));
    if (r.load) parts.push_back("load " + number_text(*r.load) + " %");
    if (parts.empty()) return {};
    std::string out = " (";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ", ";
        out += parts[i];
    }
    return out + ")";
}

std::string source_text(const Event& e) {
    switch (e.source_type) {
        case history::SourceType::unit:
            return "UPS " + e.source;
        case history::SourceType::virtual_ups:
            return "virtual UPS " + e.source;
        case history::SourceType::server:
            return "server " + e.source;
        case history::SourceType::gateway:
            return "the gateway";
    }
    return e.source;
}

// An absent reading is written as null, so its key stays in the body.
void optional_number(JsonWriter& w, const std::optional<double>& v) {
    if (v)
        w.number(*v);
    else
        w.null();
}

// The inside of a JSON string (no quotes).
std::string json_inside(std::string_view s) {
    // Relies on append_json_string() putting exactly one quote at each end; those two characters
    // are cut off.
    std::string quoted;
    append_json_string(quoted, s);
    return quoted.substr(1, quoted.size() - 2);
}

// compile() accepts exactly these names and lists them in its error. A name added here also needs
// a branch in placeholder_value(), or it would render as nothing.
const std::vector<std::string_view> kPlaceholders = {
    "message",      "kind",  "source",   "source_type", "status_before",
    "status_after", "time",  "event_id", "charge",      "runtime",
    "load",         "flaps", "target",   "detail",      "json",
};

std::string reading_value(const std::optional<double>& v) {
    return v ? number_text(*v) : std::string();
}

// Free text goes through json_inside(); numbers and the time hold nothing to escape. {{json}} goes
// in raw, so it has to stand where a JSON value may, outside quotes. An absent reading becomes
// empty text here, not null.
std::string placeholder_value(std::string_view name, const Event& e, const Context& c) {
    if (name == "message") return json_inside(sentence(e, c));
    if (name == "kind") return json_inside(c.test ? "test" : history::to_string(e.kind));
    if (name == "source") return json_inside(e.source);
    if (name == "source_type") return json_inside(history::to_string(e.source_type));
    if (name == "status_before") return json_inside(e.before);
    if (name == "status_after") return json_inside(e.after);
    if (name == "time") return iso_time(e.time);
    if (name == "event_id") return std::to_string(e.id);
    if (name == "charge") return reading_value(e.readings.charge);
    if (name == "runtime") return reading_value(e.readings.runtime);
    if (name == "load") return reading_value(e.readings.load);
    if (name == "flaps") return std::to_string(c.flaps);
    if (name == "target") return json_inside(c.target);
    if (name == "detail") return json_inside(e.detail);
    if (name == "json") return render_json(e, c);
    return {};
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
    // Runs before any splitting, so no line break or space can reach the request line and Host
    // header that are later built from these parts. The cast makes bytes above 0x7F compare as
    // large values where char is signed.
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F)
            return make_error("the URL holds a space, a control or a non-ASCII character");
    }
    Url url;
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos)
        return make_error("the URL has no scheme (http:// or https://)");
    const std::string scheme = lower(text.substr(0, scheme_end));
    if (scheme == "https")
        url.tls = true;
    else if (scheme != "http")
        return make_error("the URL's scheme must be http or https, not " + scheme);
    std::string_view rest = text.substr(scheme_end + 3);
    const auto path_start = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_start);
    std::string_view target =
        path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
    // Only the part before the path is searched, so an "@" in the path or query is allowed.
    if (authority.find('@') != std::string_view::npos)
        return make_error("the URL must not hold a user name or password (use `secret`)");
    if (target.find('#') != std::string_view::npos)
        return make_error("the URL must not hold a fragment (#)");
    std::string_view port_text;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return make_error("the URL's IPv6 address has no closing ]");
        // Stored without brackets, as the resolver is given it; http_post.cpp adds them again for
        // the Host header.
        url.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return make_error("unexpected text after the URL's IPv6 address");
            port_text = after.substr(1);
            if (port_text.empty()) return make_error("the URL's port is empty");
        }
    } else {
        const auto colon = authority.rfind(':');
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) return make_error("the URL's port is empty");
        }
    }
    if (url.host.empty()) return make_error("the URL has no host");
    // The colon is allowed for IPv6 addresses. A "%" is not, so an address with a zone is refused.
    for (const char c : url.host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
              c == ':'))
            return make_error("the URL's host holds a character a host name cannot have");
    url.port = url.tls ? 443 : 80;
    if (!port_text.empty()) {
        unsigned value = 0;
        auto [end, ec] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // Parsing must end at the end of the text, so "80x" fails although 80 was read. A value
        // too large for unsigned sets ec, and the range check makes the cast below lossless.
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
            value > 65535)
            return make_error("the URL's port must be a number from 1 to 65535");
        url.port = static_cast<std::uint16_t>(value);
    }
    url.target = target.empty() ? "/" : std::string(target);
    if (url.target.front() == '?') url.target.insert(0, "/");
    return url;
}

bool is_known_kind(std::string_view name) {
    return name == "low_battery" || name == "forced_shutdown" ||
           history::kind_from_string(name).has_value();
}

// The event's own kind comes first and is always there, so a size above 1 means a derived name
// applies; priority_of() counts on that. A status change that gained both LB and FSD yields three
// names.
std::vector<std::string_view> kind_names(const Event& e) {
    std::vector<std::string_view> out{history::to_string(e.kind)};
    if (e.kind == EventKind::status_change) {
        if (has_word(e.gained, "LB")) out.push_back("low_battery");
        if (has_word(e.gained, "FSD")) out.push_back("forced_shutdown");
    }
    // The gateway's own FSD latch shuts machines down as a unit's FSD does.
    if (e.kind == EventKind::fsd_set) out.push_back("forced_shutdown");
    return out;
}

// Neither status_change nor fsd_set is listed, yet a gained LB or FSD and a set latch still get
// through under their derived names. Other status changes do not.
const std::vector<std::string>& default_kinds() {
    static const std::vector<std::string> kinds = {
        "outage_start", "outage_end",    "low_battery",    "forced_shutdown",
        "comm_lost",    "comm_restored", "verdict_change", "fsd_released",
    };
    return kinds;
}

// The kind must match, and then either the unit or a tag: units and tags widen each other, they do
// not narrow. With both empty, the kind alone decides.
bool matches(const Filter& f, const Event& e, const std::vector<std::string>& source_tags) {
    bool kind_ok = false;
    for (auto name : kind_names(e))
        if (f.kinds.count(name)) kind_ok = true;
    if (!kind_ok) return false;
    if (f.units.empty() && f.tags.empty()) return true;
    if (e.source_type == history::SourceType::gateway) return true;  // about every unit
    // Compared with the source's name whatever its type, so a virtual UPS or a server can be
    // listed under units too.
    if (f.units.count(e.source)) return true;
    for (const auto& t : source_tags)
        if (f.tags.count(t)) return true;
    return false;
}

Priority priority_of(const Event& e) {
    switch (e.kind) {
        case EventKind::outage_start:
        case EventKind::outage_end:
        case EventKind::verdict_change:
        case EventKind::comm_lost:
        case EventKind::comm_restored:
        case EventKind::fsd_set:
        case EventKind::fsd_released:
            return Priority::high;
        case EventKind::status_change:
            // More than one name means LB or FSD was gained, which lifts an otherwise low status
            // change to high.
            return kind_names(e).size() > 1 ? Priority::high : Priority::low;
        case EventKind::unit_joined:
        case EventKind::unit_left:
        case EventKind::gateway_start:
        case EventKind::gateway_stop:
            return Priority::low;
    }
    return Priority::low;
}

std::string sentence(const Event& e, const Context& c) {
    if (c.test) return "Test notification from VoltHaven to target " + c.target + ".";
    const std::string who = source_text(e);
    const std::string readings = readings_text(e.readings);
    switch (e.kind) {
        case EventKind::outage_start:
            return who + " is on battery" + readings + ".";
        // With 754000 ms and 2 flaps: "UPS seq1 is back on line after 12 min 34 s on battery; it
        // went on battery 2 more times meanwhile." Readings, if present, come before the full
        // stop.
        case EventKind::outage_end: {
            std::string s = who + " is back on line";
            if (e.duration_ms) s += " after " + duration_text(*e.duration_ms) + " on battery";
            if (c.flaps > 0)
                s += fmt::format("; it went on battery {} more time{} meanwhile", c.flaps,
                                 c.flaps == 1 ? "" : "s");
            return s + readings + ".";
        }
        case EventKind::status_change:
            // FSD is tested before LB, so an event that gained both is worded as a shutdown;
            // kind_names() still reports both.
            if (has_word(e.gained, "FSD"))
                return who + " is being shut down (forced shutdown)" + readings + ".";
            if (has_word(e.gained, "LB")) return who + " has a low battery" + readings + ".";
            return who + " status changed from \"" + e.before + "\" to \"" + e.after + "\"" +
                   readings + ".";
        case EventKind::verdict_change:
            return who + " is now " + e.after + " (was " + e.before + ")" + readings + ".";
        case EventKind::comm_lost:
            return "Communication with " + who + " lost" +
                   (e.detail.empty() ? "" : ": " + e.detail) + ".";
        case EventKind::comm_restored:
            return "Communication with " + who + " restored.";
        case EventKind::unit_joined:
            return who + " joined" + (e.detail.empty() ? "" : " (" + e.detail + ")") + ".";
        case EventKind::unit_left:
            return who + " left" + (e.detail.empty() ? "" : " (" + e.detail + ")") + ".";
        case EventKind::gateway_start:
            return "The gateway started.";
        case EventKind::gateway_stop:
            return "The gateway stopped.";
        case EventKind::fsd_set:
            return who + " is being shut down (forced shutdown" +
                   (e.detail.empty() ? "" : ", " + e.detail) + ").";
        case EventKind::fsd_released:
            return "The forced shutdown of " + who + " was released" +
                   (e.detail.empty() ? "" : ": " + e.detail) + ".";
    }
    return who + ": " + std::string(history::to_string(e.kind)) + ".";
}

std::string iso_time(history::TimeMs t) {
    // Rounds towards minus infinity, which plain division would not do for times before 1970. For
    // t = -1 this gives second -1 and 999 ms; dividing directly would give second 0 and -1 ms.
    const std::time_t secs = static_cast<std::time_t>(t >= 0 ? t / 1000 : (t - 999) / 1000);
    const auto ms = static_cast<int>(t - static_cast<history::TimeMs>(secs) * 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// The set of keys does not depend on the event: absent readings and duration are null, and empty
// lists stay as empty arrays. For a test, kind and kinds say "test", while the other event fields
// are still taken from e.
std::string render_json(const Event& e, const Context& c) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("schema");
    w.integer(kSchemaVersion);
    w.key("event_id");
    w.integer(e.id);
    w.key("time");
    w.string(iso_time(e.time));
    w.key("kind");
    w.string(c.test ? "test" : history::to_string(e.kind));
    w.key("kinds");
    w.begin_array();
    if (c.test)
        w.string("test");
    else
        for (auto name : kind_names(e)) w.string(name);
    w.end_array();
    w.key("source");
    w.begin_object();
    w.key("type");
    w.string(history::to_string(e.source_type));
    w.key("name");
    w.string(e.source);
    w.end_object();
    w.key("status_before");
    w.string(e.before);
    w.key("status_after");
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
    w.begin_object();
    w.key("battery.charge");
    optional_number(w, e.readings.charge);
    w.key("battery.runtime");
    optional_number(w, e.readings.runtime);
    w.key("ups.load");
    optional_number(w, e.readings.load);
    w.end_object();
    w.key("duration_ms");
    if (e.duration_ms)
        w.integer(*e.duration_ms);
    else
        w.null();
    w.key("flaps");
    w.integer(c.flaps);
    w.key("detail");
    w.string(e.detail);
    w.key("message");
    w.string(sentence(e, c));
    w.key("target");
    w.string(c.target);
    w.key("test");
    w.boolean(c.test);
    w.end_object();
    return out;
}

const std::vector<std::string_view>& placeholders() {
    return kPlaceholders;
}

// Splits the text into alternating pieces: "a {{ kind }} b" becomes the literal "a ", the
// placeholder kind and the literal " b". A "}}" with no "{{" before it is ordinary text, as nested
// JSON needs, but there is no way to write a literal "{{".
Result<Template> Template::compile(std::string_view text) {
    Template t;
    std::string literal;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto open = text.find("{{", i);
        if (open == std::string_view::npos) {
            literal += text.substr(i);
            break;
        }
        literal += text.substr(i, open - i);
        const auto close = text.find("}}", open + 2);
        if (close == std::string_view::npos)
            return make_error(
                fmt::format("the template's \"{{{{\" at offset {} is never closed", open));
        std::string name(text.substr(open + 2, close - open - 2));
        // Spaces inside the braces are allowed: {{ message }}.
        while (!name.empty() && name.front() == ' ') name.erase(name.begin());
        while (!name.empty() && name.back() == ' ') name.pop_back();
        // Matching is exact after the spaces are trimmed, so "Kind" and an empty name are refused.
        if (std::find(kPlaceholders.begin(), kPlaceholders.end(), name) == kPlaceholders.end()) {
            std::string known;
            for (auto p : kPlaceholders) known += (known.empty() ? "" : ", ") + std::string(p);
            return make_error("the template uses {{" + name + "}}, which is not one of: " + known);
        }
        if (!literal.empty()) t.pieces_.push_back({false, std::move(literal)});
        // A moved-from string has an unspecified value, so it must be emptied before the next
        // literal is appended.
        literal.clear();
        t.pieces_.push_back({true, std::move(name)});
        i = close + 2;
    }
    if (!literal.empty()) t.pieces_.push_back({false, std::move(literal)});
    return t;
}

// Values are inserted in a single pass and not scanned again, so a "{{" inside a detail or status
// comes out as it is.
std::string Template::render(const Event& e, const Context& c) const {
    std::string out;
    for (const auto& p : pieces_) out += p.placeholder ? placeholder_value(p.text, e, c) : p.text;
    return out;
}

// Timestamp 1234 with body "{}" signs the text "1234.{}". The body must be byte for byte the one
// that is sent, or the receiver's own computation will differ.
std::string signature(std::string_view secret, std::int64_t timestamp, std::string_view body) {
    std::string signed_text = std::to_string(timestamp);
    signed_text += '.';
    signed_text += body;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "sha256=";
    // Each byte gives two digits, high half first: 0x0A becomes "0a". SHA-256 has 32 bytes, so 64
    // digits follow the prefix.
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[mac[i] >> 4];
        out += kHex[mac[i] & 0xF];
    }
    return out;
}

// With initial 1000 ms, max 60000 ms, attempt 4 and unit_random 0.5, three doublings give 8000;
// half of that is fixed and half is scaled, so the wait is 6000 ms.
std::chrono::milliseconds backoff(std::uint64_t attempt, std::chrono::milliseconds initial,
                                  std::chrono::milliseconds max, double unit_random) {
    if (attempt == 0) attempt = 1;
    // Both values are raised to at least 1 ms: a negative one would turn huge as unsigned, and
    // doubling zero would never reach the cap.
    const auto cap = static_cast<std::uint64_t>(std::max<std::int64_t>(max.count(), 1));
    std::uint64_t wait = static_cast<std::uint64_t>(std::max<std::int64_t>(initial.count(), 1));
    // Doubling stops at the cap, so large attempt numbers cannot overflow.
    for (std::uint64_t i = 1; i < attempt && wait < cap; ++i) wait *= 2;
    // The last doubling may overshoot, as from 32000 to 64000 with a cap of 60000, and initial may
    // exceed max from the start.
    wait = std::min(wait, cap);
    if (!(unit_random >= 0.0)) unit_random = 0.0;  // NaN too
    if (unit_random >= 1.0) unit_random = 0.999999;
    const double spread = static_cast<double>(wait) / 2.0;
    const auto jittered =
        static_cast<std::uint64_t>(static_cast<double>(wait) - spread + spread * unit_random);
    // The cast drops fractions, so a 1 ms wait could become 0 after jitter; the floor of 1 ms
    // keeps a retry from having no wait at all.
    return std::chrono::milliseconds(std::max<std::uint64_t>(jittered, 1));
}

}  // namespace vh::notify
