#include "http/query.hpp"

#include <functional>
#include <initializer_list>
#include <vector>

namespace vh::http {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence at s[i], or 0; in `bad` the length of
// the maximal prefix of a sequence that could still have been valid (at
// least 1), which is what one replacement character stands for.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    bad = 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char x = b(i + k);
        const bool ok = k == 1 ? (x >= lo && x <= hi) : (x & 0xC0) == 0x80;
        if (!ok) return 0;
        bad = k + 1;
    }
    return n;
}

struct Field {
    std::string_view key;
    std::function<std::optional<std::string>(std::string&&)> set;  // error reason
    bool seen = false;
};

Result<void> parse_form(std::string_view query, std::vector<Field>& fields) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        std::string key = utf8_lossy(percent_decode(pair.substr(0, eq), true));
        for (auto& f : fields) {
            if (f.key != key) continue;
            if (f.seen)
                return make_error("Failed to deserialize query string: duplicate field `" + key +
                                  "`");
            f.seen = true;
            std::string value = eq == std::string_view::npos
                                    ? std::string()
                                    : utf8_lossy(percent_decode(pair.substr(eq + 1), true));
            if (auto reason = f.set(std::move(value)))
                return make_error("Failed to deserialize query string: " + key + ": " + *reason);
            break;
        }
    }
    return {};
}

Field text_field(std::string_view key, std::optional<std::string>& out) {
    return {key, [&out](std::string&& v) -> std::optional<std::string> {
                out = std::move(v);
                return std::nullopt;
            }};
}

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

std::string percent_decode(std::string_view s, bool plus_as_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else if (c == '+' && plus_as_space) {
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
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            out += s[i++];
            continue;
        }
        std::size_t bad;
        if (std::size_t n = utf8_sequence(s, i, bad)) {
            out.append(s, i, n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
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
