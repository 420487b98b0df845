/*
 * Writes the JSON values that need more than a plain append: strings, scanned byte by byte for
 * escapes and malformed UTF-8, and doubles, which have no JSON form unless finite.
 */
#include "util/json_writer.hpp"

#include <cmath>

#include "util/numbers.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vh {

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Unsigned, because where char is signed, bytes from 0x80 up would be negative and miss
        // the test below.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // Upstream texts are not guaranteed to be UTF-8; a malformed
            // sequence becomes U+FFFD so the document stays valid JSON.
            char32_t cp;
            // A length of 0 marks a malformed sequence; a valid one is copied as its original
            // bytes.
            if (const std::size_t n = decode_utf8(s, i, cp)) {
                out.append(s.data() + i, n);
                i += n;
            } else {
                out += kReplacementCharacter;
                ++i;
            }
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else if (!append_common_escape(out, c)) {
            if (c == '\b') {
                out += "\\b";
            } else if (c == '\f') {
                out += "\\f";
            } else {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            }
        }
        ++i;
    }
    out += '"';
}

void JsonWriter::number(double v) {
    separate();
    if (std::isfinite(v))
        append_json_number(out_, v);
    else
        out_ += "null";
}

}  // namespace vh
