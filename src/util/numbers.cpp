#include "util/numbers.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "util/ascii.hpp"

namespace vh {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::optional<double> parse_decimal(std::string_view s, bool allow_special) {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (allow_special) {
        if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity"))
            return negative ? -HUGE_VAL : HUGE_VAL;
        if (iequals_ascii(body, "nan")) return negative ? -std::nan("") : std::nan("");
    }
    // Grammar check: digits [. digits] [(e|E) [sign] digits], at least one mantissa digit.
    size_t i = 0, mantissa_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;

    double v = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (ec == std::errc::result_out_of_range || p != body.data() + body.size()) {
        // Overflow gives infinity and underflow zero, as a correctly rounded
        // reader would; strtod does exactly that.
        std::string copy(body);
        v = std::strtod(copy.c_str(), nullptr);
    }
    return negative ? -v : v;
}

namespace {

std::string json_layout(double v) {
    // Shortest round-trip digits and decimal exponent, then the layout that
    // JSON writers built on Ryu use: plain up to 16 integral digits, a short
    // run of leading zeros for small values, scientific otherwise.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    (void)ec;
    std::string_view sci(buf, end - buf);
    std::string out;
    if (!sci.empty() && sci[0] == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    // Drop trailing zeros of the significand (to_chars keeps none, but be safe).
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int length = static_cast<int>(digits.size());
    const int k = exp10 - (length - 1);  // value = digits * 10^k
    const int kk = length + k;           // position of the decimal point
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, kk);
        out += '.';
        out += digits.substr(kk);
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

}  // namespace

void append_json_number(std::string& out, double v) {
    // Most readings (230.5, 12.75) have a fraction and a magnitude the layout
    // writes without an exponent: then the shortest round-trip text is that
    // layout already (with a point, the fixed form is chosen only where it is
    // the shorter, which the layout's exponent range agrees with).
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    const std::string_view shortest(buf, ec == std::errc() ? end - buf : 0);
    if (shortest.find('.') != std::string_view::npos &&
        shortest.find('e') == std::string_view::npos) {
        out += shortest;
        return;
    }
    out += json_layout(v);
}

std::string format_json_number(double v) {
    std::string out;
    append_json_number(out, v);
    return out;
}

std::string format_plain_number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    (void)ec;
    return std::string(buf, end);
}

}  // namespace vh
