#pragma once
// Small text helpers shared by the protocol and HTTP layers.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/utf8.hpp"

namespace vh {

// Trims the Unicode White_Space set (ASCII blanks, NEL, NBSP, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000, ...) from both ends. Input must be UTF-8.
std::string_view trim_unicode(std::string_view s);

// Splits at runs of Unicode white space; empty words are dropped.
std::vector<std::string_view> split_unicode_whitespace(std::string_view s);

// Compares two byte strings without an early exit on the first difference or
// on a length mismatch, so the time taken does not reveal a secret's prefix.
bool constant_time_equals(std::string_view a, std::string_view b);

// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string html_escape(std::string_view s);

// Text from a client as it may stand in a log line: control characters
// other than tab (C0, DEL and C1) become \n, \r or \u{..} escapes, so that a
// client cannot start forged log lines or send escape sequences to the
// terminal showing the log. Anything else, including a backslash, is kept.
std::string loggable(std::string_view s);

// Appends the backslash escape of '"', '\\', '\n', '\r' or '\t', the forms that
// JSON, TOML and debug quoting share, and returns true; false for any other byte.
bool append_common_escape(std::string& out, unsigned char c);

// Rust-style debug quoting: "..." with \", \\, \n, \r, \t and \u{..} escapes.
std::string debug_quote(std::string_view s);

}  // namespace vh
