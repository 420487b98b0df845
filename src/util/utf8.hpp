#pragma once
// UTF-8 decoding and encoding, shared by the configuration readers, the
// protocol layers and the JSON writer.
#include <cstddef>
#include <string>
#include <string_view>

namespace vh {

// Decodes the sequence at s[i] into `cp`; returns its length, or 0 when it is
// malformed (overlong, surrogate, above U+10FFFF, cut short) or i is at the end.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);

// Appends cp encoded as UTF-8; a surrogate or a value above U+10FFFF becomes
// U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view s);

// Offset of the first byte that is not part of well-formed UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view s);

// Where decode_utf8 fails at s[i]: how many bytes one replacement character
// stands for, the longest prefix of a sequence that could still have been
// valid (at least 1).
std::size_t utf8_invalid_span(std::string_view s, std::size_t i);

// U+FFFD as UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace vh
