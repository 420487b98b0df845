/*
 * Checks the conversions between doubles and decimal text in both directions. Parsing is tested
 * with tables of accepted and rejected input. Formatting is tested in a JSON form, which keeps a
 * point or an exponent, and in a plain form that writes whole numbers without ".0". Random doubles
 * then confirm that the JSON form reads back to the same value and switches layout at fixed
 * limits.
 */
#include "util/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using namespace vh;

TEST(ParseDecimal, AcceptsAndRejects) {
    struct Row {
        const char* text;
        bool special;
        std::optional<double> want;
    } rows[] = {
        {"100", false, 100.0},   {"-2.5", false, -2.5},  {"5.", false, 5.0},
        {".5", false, 0.5},      {"0230", false, 230.0}, {"+1e3", false, 1000.0},
        {"1E-2", false, 0.01},   {"1.2.3", false, {}},   {" 600", false, {}},
        {"600s", false, {}},     {"", false, {}},        {".", false, {}},
        {"e5", false, {}},       {"1e", false, {}},      {"12:30", false, {}},
        {"inf", false, {}},      {"nan", false, {}},     {"-Infinity", true, -HUGE_VAL},
        {"INF", true, HUGE_VAL}, {"0x10", false, {}},    {"1e400", false, HUGE_VAL},
    };
    for (const auto& r : rows) {
        // The flag admits the words for infinity and NaN. Overflow doesn't depend on it: "1e400"
        // is accepted as HUGE_VAL with the flag off.
        auto got = parse_decimal(r.text, r.special);
        ASSERT_EQ(got.has_value(), r.want.has_value()) << r.text;
        if (got) {
            EXPECT_EQ(*got, *r.want) << r.text;
        }
    }
    // NaN is unequal to itself, so it can't be a row in the table above.
    auto n = parse_decimal("NaN", true);
    ASSERT_TRUE(n);
    EXPECT_TRUE(std::isnan(*n));
}

TEST(FormatNumber, JsonForm) {
    struct Row {
        double v;
        const char* want;
    } rows[] = {
        {100, "100.0"},
        {230, "230.0"},
        {13.6, "13.6"},
        {-2.5, "-2.5"},
        {0.5, "0.5"},
        {101, "101.0"},
        {0, "0.0"},
        {1e21, "1e21"},
        {1e-7, "1e-7"},
        {0.0001, "0.0001"},
        {1.5e300, "1.5e300"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {1e16, "1e16"},
        {1234567890123456.0, "1234567890123456.0"},
        // With a fraction: the shortest text as it is, where no exponent is due.
        {230.51234567891234, "230.51234567891234"},
        {-0.00012, "-0.00012"},
        {0.000012, "0.000012"},
        {-1.5e-5, "-0.000015"},
        {1.2e-6, "1.2e-6"},
        {123456789012345.6, "123456789012345.6"},
        {-0.0, "-0.0"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(format_json_number(r.v), r.want) << r.v;
        // The bracket shows that appending keeps what the string already holds.
        std::string appended = "[";
        append_json_number(appended, r.v);
        EXPECT_EQ(appended, std::string("[") + r.want) << r.v;
    }
}

TEST(FormatNumber, JsonFormReadsBackAndKeepsItsLayout) {
    // Doubles of every magnitude, with and without fractions.
    std::mt19937_64 rng(42);
    // The fixed seed makes a failure repeatable. Random bit patterns spread over all exponents, so
    // few values would fall in the plain range or have a fraction.
    for (int i = 0; i < 200000; ++i) {
        double v;
        const std::uint64_t bits = rng();
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        // Every second value is cut to its fraction and scaled by 2^-60 to 2^59, which puts many
        // near the layout limits. Large doubles have no fraction and become zero here.
        if (i % 2) v = std::ldexp(std::fmod(v, 1.0), static_cast<int>(rng() % 120) - 60);
        const std::string s = format_json_number(v);
        ASSERT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
        const double mag = std::fabs(v);
        // Plain between 1e-5 and 1e16, an exponent outside; a point when plain.
        const bool plain = s.find('e') == std::string::npos;
        // Zero is written plain as "0.0" although it lies below 1e-5, so the range rule leaves it
        // out.
        if (mag != 0) {
            ASSERT_EQ(plain, mag >= 1e-5 && mag < 1e16) << s;
        }
        if (plain) {
            ASSERT_NE(s.find('.'), std::string::npos) << s;
        }
    }
}

// Unlike the JSON form, this one spells out 1e21 in full digits and has words for infinity and
// NaN.
TEST(FormatNumber, PlainForm) {
    struct Row {
        double v;
        const char* want;
    } rows[] = {
        {100, "100"},
        {13.6, "13.6"},
        {230, "230"},
        {1000, "1000"},
        {1e21, "1000000000000000000000"},
        {-0.0, "-0"},
        {0.001, "0.001"},
        {HUGE_VAL, "inf"},
        {-HUGE_VAL, "-inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& r : rows) EXPECT_EQ(format_plain_number(r.v), r.want) << r.v;
}
