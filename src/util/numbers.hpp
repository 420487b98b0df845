#pragma once
// Reading upstream value texts as numbers and writing numbers back.
#include <optional>
#include <string>
#include <string_view>

namespace vh {

// A decimal floating-point text: optional sign, digits with an optional
// point (at least one digit), optional exponent; nothing around it.
// When allow_special is set, "inf", "infinity" and "nan" (any case, optional
// sign) are accepted as well. Out-of-range magnitudes give +-inf or 0.
std::optional<double> parse_decimal(std::string_view s, bool allow_special);

// JSON number form: the shortest text that reads back to the same double;
// an integral value keeps a ".0" (100 -> "100.0", 1e21 -> "1e21").
// Only for finite values.
std::string format_json_number(double v);
// The same, appended to `out` (no string of its own for the common case).
void append_json_number(std::string& out, double v);

// Plain positional form used on the metrics page: shortest round-trip
// digits, never an exponent, no ".0" on integral values; NaN, inf, -inf, -0.
std::string format_plain_number(double v);

}  // namespace vh
