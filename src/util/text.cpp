/*
 * Scans, compares and escapes byte strings. Trimming and splitting share one white-space set, step
 * over it by whole code points with decode_utf8, and return views into the caller's buffer, which
 * must outlive them. The escaping functions build new strings byte by byte and pass the bytes of
 * multi-byte characters through, apart from the C1 controls that loggable rewrites. Nothing is
 * kept between calls.
 */
#include "util/text.hpp"

#include <cstdint>
#include <cstdio>

#include "util/utf8.hpp"

namespace vh {
namespace {

// Each code point here lies below U+10000 and so takes at most three bytes in UTF-8; space_before
// relies on that limit. A longer one added here would not be found from the right.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of a white-space code point starting at i, or 0.
size_t space_at(std::string_view s, size_t i) {
    // Protocol lines are nearly all ASCII: no decoding for those bytes.
    if (const auto c = static_cast<unsigned char>(s[i]); c < 0x80)
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 ? 1 : 0;
    char32_t cp;
    size_t n = decode_utf8(s, i, cp);
    // A malformed sequence gives 0 and counts as no white space. The length is tested first
    // because a failed decode may leave cp unset.
    return (n && is_white_space(cp)) ? n : 0;
}

// Length of a white-space code point ending just before `end`, or 0.
size_t space_before(std::string_view s, size_t end) {
    if (end == 0) return 0;
    if (const auto c = static_cast<unsigned char>(s[end - 1]); c < 0x80)
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 ? 1 : 0;
    // Back over continuation bytes to the first byte of the last character
    // (white space is at most three bytes long).
    size_t start = end - 1;
    // For U+3000 (E3 80 80) with end = 3, start goes from 2 to 1 to 0 and rests on the lead byte.
    while (start > 0 && end - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
        --start;
    char32_t cp;
    const size_t n = end - start;
    // The decoded length must reach exactly to `end`. With C2 A0 80, n is 3 but the no-break space
    // decodes to 2, so the stray last byte is kept as text.
    return decode_utf8(s, start, cp) == n && is_white_space(cp) ? n : 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e) {
        size_t n = space_at(s, b);
        if (!n) break;
        b += n;
    }
    // Bounded by b, so input that is all white space ends as an empty view.
    while (e > b) {
        size_t n = space_before(s, e);
        if (!n) break;
        e -= n;
    }
    return s.substr(b, e - b);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view s) {
    std::vector<std::string_view> words;
    words.reserve(8);  // a request has a handful: one allocation
    // start is the offset of the open word, or npos between words.
    size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        size_t n = space_at(s, i);
        if (n) {
            if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
            i += n;
        } else {
            if (start == std::string_view::npos) start = i;
            // One byte is enough even inside a character: a continuation byte cannot begin a
            // sequence, so space_at returns 0 for it and the word goes on.
            ++i;
        }
    }
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    return words;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    // Walk the longer length and fold the length difference into the result.
    const size_t n = a.size() > b.size() ? a.size() : b.size();
    // Starts at 1 for lengths such as 1 and 2. The shorter string is read as zero bytes past its
    // end, so "a" and "a" plus a NUL would otherwise compare equal. volatile keeps the compiler
    // from dropping the remaining rounds once a bit is set.
    volatile unsigned diff = static_cast<unsigned>(a.size() ^ b.size()) != 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff = diff | static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // Each input character is looked at once, so the '&' of an entity just written is not
        // escaped again.
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool append_common_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return true;
        case '\\':
            out += "\\\\";
            return true;
        case '\n':
            out += "\\n";
            return true;
        case '\r':
            out += "\\r";
            return true;
        case '\t':
            out += "\\t";
            return true;
        default:
            return false;
    }
}

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (append_common_escape(out, c)) continue;
        if (c == '\0') {
            out += "\\0";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

std::string loggable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Above any byte value, so it cannot clash with a code to escape.
        unsigned code = 0x100;  // none
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            code = c;
        } else if (c == 0xC2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                code = next;
                // Uses up the second byte, which would otherwise be copied raw after its escape.
                ++i;
            }
        }
        if (code == 0x100) {
            out += static_cast<char>(c);
        } else if (code == '\n') {
            out += "\\n";
        } else if (code == '\r') {
            out += "\\r";
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", code);
            out += buf;
        }
    }
    return out;
}

}  // namespace vh
