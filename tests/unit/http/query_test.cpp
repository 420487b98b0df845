/*
 * Checks the path from a raw query string to typed parameters, from the bottom up. percent_decode
 * and utf8_lossy are tested first as plain text functions; the parsers for refresh and health
 * parameters are then tested with encoded keys, encoded values and invalid UTF-8. Each parser
 * gives either a filled struct or one error, and the tests compare the full message.
 */
#include "http/query.hpp"

#include <gtest/gtest.h>

using namespace vh::http;

// A percent sign not followed by two hex digits stays as it is, and the scan goes on one character
// later: in %%41 the first sign is kept and %41 becomes A. UTF-8 is not checked at this step, so
// %FF gives the raw byte.
TEST(PercentDecode, FormAndPath) {
    constexpr auto L = PlusSign::literal;
    constexpr auto S = PlusSign::space;
    struct Row {
        const char* in;
        PlusSign plus;
        std::string out;
    } rows[] = {
        {"a%20b", L, "a b"},       {"a+b", L, "a+b"},  {"a+b", S, "a b"},   {"%2Fx%2f", L, "/x/"},
        {"100%", L, "100%"},       {"%4", L, "%4"},    {"%G1z", L, "%G1z"}, {"%%41", L, "%A"},
        {"%C3%A9", L, "\xC3\xA9"}, {"%FF", L, "\xFF"}, {"", S, ""},
    };
    for (const auto& r : rows) EXPECT_EQ(percent_decode(r.in, r.plus), r.out) << r.in;
}

TEST(Utf8Lossy, ReplacesMaximalSubparts) {
    EXPECT_EQ(utf8_lossy("plain"), "plain");
    EXPECT_EQ(utf8_lossy("\xC3\xA9\xF0\x9F\x94\x8B"), "\xC3\xA9\xF0\x9F\x94\x8B");
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xFF escape.
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A truncated three-byte sequence is one replacement, not two.
    EXPECT_EQ(utf8_lossy("\xE2\x82"
                         "x"),
              "\xEF\xBF\xBD"
              "x");
    // Surrogates and overlongs are refused byte by byte.
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // C0 can begin no valid sequence and AF is a lone continuation byte, so each gives its own EF
    // BF BD, which is U+FFFD.
    EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The optional tells an absent refresh from false. Only the exact lower-case words pass: true+
// decodes to true with a trailing space and is refused. With yes before true, the bad value is
// reported and not the duplicate.
TEST(RefreshParams, Table) {
    const std::string prefix = "Failed to deserialize query string: ";
    const std::string bad_bool = prefix + "refresh: provided string was not `true` or `false`";
    struct Row {
        const char* query;
        std::optional<bool> refresh;  // when accepted
        std::string error;            // empty: accepted
    } rows[] = {
        {"", std::nullopt, ""},
        {"refresh=true", true, ""},
        {"refresh=false", false, ""},
        {"refresh=false&x=1", false, ""},
        {"x=1&x=2&&refresh=true", true, ""},  // unknown keys may repeat
        {"re%66resh=tru%65", true, ""},       // keys and values are decoded
        {"refresh=1", std::nullopt, bad_bool},
        {"refresh=TRUE", std::nullopt, bad_bool},
        {"refresh=", std::nullopt, bad_bool},
        {"refresh", std::nullopt, bad_bool},
        {"refresh=true+", std::nullopt, bad_bool},
        {"refresh=true&refresh=true", std::nullopt, prefix + "duplicate field `refresh`"},
        {"refresh=yes&refresh=true", std::nullopt, bad_bool},  // first fault wins
    };
    for (const auto& r : rows) {
        auto p = parse_refresh_params(r.query);
        if (r.error.empty()) {
            ASSERT_TRUE(p.ok()) << r.query << ": " << p.error().message;
            EXPECT_EQ(p->refresh, r.refresh) << r.query;
        } else {
            ASSERT_FALSE(p.ok()) << r.query;
            EXPECT_EQ(p.error().message, r.error) << r.query;
        }
    }
}

TEST(HealthParams, FieldsAndErrors) {
    // Pairs are split before they are decoded, so %26 stays inside name as an ampersand. In vs the
    // decoded %2C can no longer be told from a plain comma.
    auto p = parse_health_params("vs=ups1+%2C+,ups2&tag=&require=all&refresh=false&name=a%26b");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->vs, "ups1 , ,ups2");
    EXPECT_EQ(p->tag, "");  // present but empty
    EXPECT_EQ(p->name, "a&b");
    EXPECT_EQ(p->require, "all");
    EXPECT_EQ(p->refresh, false);

    auto none = parse_health_params("other=1");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->vs || none->tag || none->name || none->refresh || none->require);

    // Invalid UTF-8 in a value is replaced, not refused.
    auto lossy = parse_health_params("name=%FF");
    ASSERT_TRUE(lossy.ok());
    EXPECT_EQ(lossy->name, "\xEF\xBF\xBD");

    // The value false is valid for refresh as well as for the text keys, so the repeated key is
    // the first fault in each query.
    for (const char* key : {"vs", "tag", "name", "require", "refresh"}) {
        const std::string q = std::string(key) + "=false&" + key + "=true";
        auto dup = parse_health_params(q);
        ASSERT_FALSE(dup.ok()) << q;
        EXPECT_EQ(dup.error().message,
                  std::string("Failed to deserialize query string: duplicate field `") + key + "`");
    }
    auto bad = parse_health_params("vs=a&refresh=yes");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message,
              "Failed to deserialize query string: refresh: provided string was not `true` or "
              "`false`");
}
