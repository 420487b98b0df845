#pragma once
// UPS names as NUT clients accept them, and the names the gateway makes up
// for a unit whose own name is taken. Pure functions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vh {

// The longest name the gateway makes up for a unit: NUT's clients copy
// UPS names into fixed-size buffers, so made-up names stay short.
inline constexpr std::size_t kMaxUpsNameLength = 64;

// A name, or part of one, in letters, digits, '-', '_' and '.' only: every
// other byte (each byte of a UTF-8 character too) becomes '_' and two
// upper-case hex digits, and an '_' that would read as such an escape is
// escaped itself. decode_name_part gives the original back, so distinct
// inputs stay distinct.
std::string encode_name_part(std::string_view raw);
std::string decode_name_part(std::string_view encoded);

// "<unit>-<host>-<port>" with unit and host encoded as above, always a
// valid name (is_valid_ups_name): a leading '-' (NUT's command-line clients
// would read it as an option) is escaped as "_2D", and a name longer than
// kMaxUpsNameLength is cut and ends in a hash of the whole, so that cut
// names stay apart. For one server, distinct units give distinct names.
std::string qualified_unit_name(std::string_view unit, std::string_view host, std::uint16_t port);

// `base` with "-<n>" appended (n >= 2), cut so that the whole stays within
// kMaxUpsNameLength: the next candidate when `base` is taken.
std::string numbered_name(std::string_view base, unsigned n);

// Letters, digits, '-', '_' and '.'; 1 to kMaxUpsNameLength characters, the
// first not '-'.
bool is_valid_ups_name(std::string_view name);

// A UPS name as one word of a NUT line, in a request or a reply: as it is
// when it holds no blank, quote, backslash or '#' (so every usual name is
// written exactly as upsd writes it); otherwise in double quotes with '"'
// and '\' escaped, which is how NUT's clients send such a name and how
// they read the words of a reply back.
std::string nut_word(std::string_view name);

}  // namespace vh
