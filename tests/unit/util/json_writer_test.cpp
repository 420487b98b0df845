/*
 * Checks that JSON text appended to a caller's string has the exact bytes expected, for single
 * escaped strings and for a nested document.
 */
#include "util/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

using namespace vh;
using json = nlohmann::json;

TEST(JsonWriter, StringEscaping) {
    struct Row {
        std::string in;
        std::string out;
    } rows[] = {
        {"plain", R"("plain")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x8B", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x8B\""},
        {"a\xFF"
         "b\xC3",
         "\"a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\""},
        {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // overlong
    };
    for (const auto& r : rows) {
        std::string out;
        append_json_string(out, r.in);
        EXPECT_EQ(out, r.out);
        json parsed;
        // The parser rejects malformed UTF-8, so this also shows that replacing bad bytes with
        // U+FFFD gives valid JSON. The cut-off "\xE2\x82" becomes two replacements, one for each
        // byte.
        EXPECT_NO_THROW(parsed = json::parse(out)) << out;
    }
}

TEST(JsonWriter, CommasAndNesting) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.number(1.0);
    w.number(std::uint64_t{2});
    // Empty containers count as elements too, so a comma is due before and after this one.
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.end_array();
    w.key("b");
    w.boolean(false);
    w.key("c");
    // JSON has no NaN, so null takes its place.
    w.number(std::nan(""));
    w.key("d");
    w.string("x");
    w.end_object();
    EXPECT_EQ(out, R"({"a":[1.0,2,{},[]],"b":false,"c":null,"d":"x"})");
}
