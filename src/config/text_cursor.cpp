/*
 * Turns byte offsets into line and column positions and words the parse errors, so a reader can
 * carry a bare offset and scan the text from its start only after a failure.
 */
#include "config/text_cursor.hpp"

#include <cstdio>

#include "util/text.hpp"

namespace vh::config {

TextPosition position_of(std::string_view text, std::size_t offset) {
    // An offset past the end yields the position just after the last character.
    if (offset > text.size()) offset = text.size();
    TextPosition p{1, 1};
    for (std::size_t i = 0; i < offset; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++p.line;
            p.column = 1;
        } else if ((c & 0xC0) != 0x80) {  // count code points, not bytes
            ++p.column;
        }
    }
    return p;
}

std::string parse_error_message(const std::string& origin, std::size_t line, std::size_t column,
                                std::string_view what) {
    return "cannot parse " + origin + " at line " + std::to_string(line) + ", column " +
           std::to_string(column) + ": " + std::string(what);
}

std::string parse_error_message(const std::string& origin, std::string_view what) {
    return "cannot parse " + origin + ": " + std::string(what);
}

std::string parse_error_message(const std::string& origin, std::string_view text,
                                const ParseFailure& failure) {
    auto p = position_of(text, failure.offset);
    return parse_error_message(origin, p.line, p.column, failure.message);
}

std::string TextCursor::describe_here() const {
    // Decoding gives length 0 here too, so the end must be ruled out before 0 can mean an invalid
    // byte.
    if (at_end()) return "end of file";
    std::size_t len;
    char32_t cp = peek_cp(&len);
    if (len == 0) return "an invalid byte";
    if (cp == '\n') return "end of line";
    std::string s;
    append_utf8(s, cp);
    return "character " + debug_quote(s);
}

}  // namespace vh::config
