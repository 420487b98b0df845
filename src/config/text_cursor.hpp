#pragma once
// Shared pieces of the hand-written readers (INI, RON, JSON5): a cursor over
// UTF-8 text, the parse-failure value they raise internally, and the one
// wording of parse errors that all readers use.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace vh::config {

// Raised inside a hand-written reader and caught at its entry point; it
// never leaves the reader.
struct ParseFailure {
    std::string message;
    std::size_t offset;  // byte offset in the document
};

// 1-based line and column (in code points) of a byte offset.
struct TextPosition {
    std::size_t line;
    std::size_t column;
};
TextPosition position_of(std::string_view text, std::size_t offset);

// "cannot parse <origin> at line L, column C: <what>"
std::string parse_error_message(const std::string& origin, std::size_t line, std::size_t column,
                                std::string_view what);
// "cannot parse <origin>: <what>"
std::string parse_error_message(const std::string& origin, std::string_view what);
std::string parse_error_message(const std::string& origin, std::string_view text,
                                const ParseFailure& failure);

class TextCursor {
  public:
    explicit TextCursor(std::string_view text) : text_(text) {
        // A byte-order mark is not part of the document.
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    }

    bool at_end() const { return pos_ >= text_.size(); }
    std::size_t pos() const { return pos_; }
    void reset(std::size_t pos) { pos_ = pos; }
    std::string_view text() const { return text_; }
    std::string_view rest() const { return text_.substr(pos_); }

    // The byte `ahead` positions on, or '\0' past the end.
    char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }
    // The code point at the cursor and its length in bytes (0 at the end).
    char32_t peek_cp(std::size_t* len) const {
        char32_t cp = 0;
        *len = decode_utf8(text_, pos_, cp);
        return cp;
    }
    bool starts_with(std::string_view s) const { return rest().substr(0, s.size()) == s; }
    void advance(std::size_t n = 1) { pos_ = pos_ + n > text_.size() ? text_.size() : pos_ + n; }
    bool consume(char c) {
        if (peek() != c || at_end()) return false;
        ++pos_;
        return true;
    }

    [[noreturn]] void fail(std::string message) const {
        throw ParseFailure{std::move(message), pos_};
    }
    [[noreturn]] void fail_at(std::size_t offset, std::string message) const {
        throw ParseFailure{std::move(message), offset};
    }
    // Describes the character at the cursor for "unexpected ..." messages.
    std::string describe_here() const;

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace vh::config
