/*
 * Decodes query strings into typed records. Each record parser lists its keys as Field entries
 * whose setters write straight into the record, then parse_form walks the query and feeds them.
 * The first refused value or repeated known key ends the parse, and the caller gets the error
 * instead of a partly filled record.
 */
#include "http/query.hpp"

#include <functional>
#include <initializer_list>
#include <vector>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace vh::http {

// Sets the `seen` flags and never clears them, so a vector of fields serves for one parse only.
Result<void> parse_form(std::string_view query, std::vector<Field>& fields) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        // Decoding comes after the split, so an escaped separator stays part of the text:
        // "name=a%26b" gives the value "a&b", not two pairs.
        std::string key = utf8_lossy(percent_decode(pair.substr(0, eq), PlusSign::space));
        for (auto& f : fields) {
            if (f.key != key) continue;
            if (f.seen)
                return make_error("Failed to deserialize query string: duplicate field `" + key +
                                  "`");
            f.seen = true;
            // A key without "=" counts as having an empty value, which a text field accepts and a
            // boolean field refuses.
            std::string value =
                eq == std::string_view::npos
                    ? std::string()
                    : utf8_lossy(percent_decode(pair.substr(eq + 1), PlusSign::space));
            if (auto reason = f.set(std::move(value)))
                return make_error("Failed to deserialize query string: " + key + ": " + *reason);
            break;
        }
    }
    return {};
}

// The setter holds a reference to `out`, which must therefore outlive the Field.
Field text_field(std::string_view key, std::optional<std::string>& out) {
    return {key, [&out](std::string&& v) -> std::optional<std::string> {
                out = std::move(v);
                return std::nullopt;
            }};
}

namespace {

Field bool_field(std::string_view key, std::optional<bool>& out) {
    return {key, [&out](std::string&& v) -> std::optional<std::string> {
                if (v == "true")
                    out = true;
                else if (v == "false")
                    out = false;
                else
                    return std::string("provided string was not `true` or `false`");
                return std::nullopt;
            }};
}

}  // namespace

std::string percent_decode(std::string_view s, PlusSign plus) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // Both digits must lie inside the text, so a trailing "%4" is copied as it is. "%41" gives
        // 4 * 16 + 1 = 65, the letter A. The output is not decoded again: "%2541" ends as "%41".
        if (c == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 &&
            hex_digit_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
            i += 2;
        } else if (c == '+' && plus == PlusSign::space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string utf8_lossy(std::string s) {
    std::size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    if (i == s.size()) return s;  // plain ASCII, the common case
    std::string out = s.substr(0, i);
    // A length of zero from decode_utf8 marks a malformed sequence. Each branch has to move `i`
    // forward, or the loop would not end.
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            out += s[i++];
            continue;
        }
        char32_t cp;
        if (std::size_t n = decode_utf8(s, i, cp)) {
            out.append(s, i, n);
            i += n;
        } else {
            out += kReplacementCharacter;
            i += utf8_invalid_span(s, i);
        }
    }
    return out;
}

Result<RefreshParams> parse_refresh_params(std::string_view query) {
    RefreshParams p;
    std::vector<Field> fields{bool_field("refresh", p.refresh)};
    if (auto r = parse_form(query, fields); !r) return r.take_error();
    return p;
}

Result<HealthParams> parse_health_params(std::string_view query) {
    HealthParams p;
    std::vector<Field> fields{text_field("vs", p.vs), text_field("tag", p.tag),
                              text_field("name", p.name), bool_field("refresh", p.refresh),
                              text_field("require", p.require)};
    if (auto r = parse_form(query, fields); !r) return r.take_error();
    return p;
}

}  // namespace vh::http
