#include "util/ups_name.hpp"

#include <fmt/format.h>

namespace vh {
namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

bool is_upper_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
    return c <= '9' ? c - '0' : c - 'A' + 10;
}

// Whether s[i] starts "_XX" (two upper-case hex digits).
bool escape_at(std::string_view s, std::size_t i) {
    return s[i] == '_' && i + 2 < s.size() && is_upper_hex(s[i + 1]) && is_upper_hex(s[i + 2]);
}

void append_escape(std::string& out, unsigned char c) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += '_';
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
}

// FNV-1a: a short tag, the same in every run, for a name that had to be cut.
std::uint32_t name_hash(std::string_view s) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
}

}  // namespace

bool is_valid_ups_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxUpsNameLength || name.front() == '-') return false;
    for (char c : name)
        if (!is_name_char(c)) return false;
    return true;
}

std::string encode_name_part(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // An '_' reads as an escape only before two upper-case hex digits.
        // Those digits are name characters and pass unchanged, so such an
        // '_' is the only one that needs escaping itself.
        if (!is_name_char(c) || escape_at(raw, i))
            append_escape(out, static_cast<unsigned char>(c));
        else
            out += c;
    }
    return out;
}

std::string decode_name_part(std::string_view encoded) {
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (escape_at(encoded, i)) {
            out += static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
            i += 2;
        } else {
            out += encoded[i];
        }
    }
    return out;
}

namespace {

// `name` cut to `limit` bytes, ending in "-" and a hash of the whole.
std::string cut_with_hash(std::string name, std::size_t limit) {
    if (name.size() <= limit) return name;
    const std::uint32_t h = name_hash(name);
    name.resize(limit - 9);
    name += fmt::format("-{:08x}", h);
    return name;
}

}  // namespace

std::string qualified_unit_name(std::string_view unit, std::string_view host, std::uint16_t port) {
    std::string out = encode_name_part(unit);
    out += '-';
    out += encode_name_part(host);
    out += '-';
    out += std::to_string(port);
    // A leading '-' reads as an option to NUT's command-line clients. The
    // encoded form of a unit name never starts with "_2D" otherwise (its
    // '_' would have been escaped), so this stays reversible.
    if (out.front() == '-') out.replace(0, 1, "_2D");
    return cut_with_hash(std::move(out), kMaxUpsNameLength);
}

std::string numbered_name(std::string_view base, unsigned n) {
    const std::string suffix = "-" + std::to_string(n);
    return cut_with_hash(std::string(base), kMaxUpsNameLength - suffix.size()) + suffix;
}

std::string nut_word(std::string_view name) {
    const bool plain =
        !name.empty() && name.find_first_of(" \t\r\n\v\f\"\\#") == std::string_view::npos;
    if (plain) return std::string(name);
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    for (const char c : name) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace vh
