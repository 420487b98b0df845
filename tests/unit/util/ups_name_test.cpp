// UPS names: which are valid, and the names made up for units whose own
// name is taken.
#include "util/ups_name.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace vh;

TEST(UpsName, ValidNames) {
    for (const char* ok : {"ups1", "a.b-c_D9", "_2Dx"}) EXPECT_TRUE(is_valid_ups_name(ok)) << ok;
    for (const char* bad : {"", "a b", "a@b", "a:1", "\xc3\xbc", "-a", "a\"b"})
        EXPECT_FALSE(is_valid_ups_name(bad)) << bad;
    EXPECT_TRUE(is_valid_ups_name(std::string(kMaxUpsNameLength, 'u')));
    EXPECT_FALSE(is_valid_ups_name(std::string(kMaxUpsNameLength + 1, 'u')));
}

// Qualified names are valid for any input, distinct for distinct units, and
// their unit part reads back to the unit's own name.
TEST(UpsName, QualifiedNamesAreValidDistinctAndReversible) {
    struct Row {
        std::string unit, host;
        std::string expected;  // empty: only the general rules are checked
    };
    const std::string long_unit(200, 'u');
    const std::vector<Row> rows{
        {"ups1", "localhost", "ups1-localhost-7"},
        {"ups 1", "h:x", "ups_201-h_3Ax-7"},
        // Each UTF-8 byte is an escape of its own: no longer one '-' per
        // byte, so that "ä1" and "ö1" stay apart.
        {"\xc3\xbcmlaut", "127.0.0.1", "_C3_BCmlaut-127.0.0.1-7"},
        {"\xc3\xa4"
         "1",
         "127.0.0.1", "_C3_A41-127.0.0.1-7"},
        {"\xc3\xb6"
         "1",
         "127.0.0.1", "_C3_B61-127.0.0.1-7"},
        // Never a leading '-', which upsc would read as an option.
        {"-x", "h", "_2Dx-h-7"},
        {"_2Dx", "h", "_5F2Dx-h-7"},
        {"a_b", "h", "a_b-h-7"},
        {"a_4F", "h", "a_5F4F-h-7"},  // an '_' that would read as an escape
        {"a_41", "h", ""},
        {"aA", "h", ""},
        {"a-1", "h", "a-1-h-7"},
        {"::1", "[::1]", "_3A_3A1-_5B_3A_3A1_5D-7"},
        // Too long: cut, with a hash of the whole so that names that differ
        // only past the cut stay apart.
        {long_unit, "h", ""},
        {long_unit.substr(1) + "v", "h", ""},
        {std::string(30, '\xe2'), "h", ""},
    };
    std::set<std::string> seen;
    for (const auto& row : rows) {
        const std::string name = qualified_unit_name(row.unit, row.host, 7);
        if (!row.expected.empty()) {
            EXPECT_EQ(name, row.expected) << row.unit;
        }
        EXPECT_TRUE(is_valid_ups_name(name)) << row.unit << " -> " << name;
        EXPECT_TRUE(seen.insert(name).second) << "clash: " << name;
        // Uncut names give the unit's name back.
        if (name.size() < kMaxUpsNameLength) {
            const std::string suffix = "-" + encode_name_part(row.host) + "-7";
            ASSERT_TRUE(name.ends_with(suffix)) << name;
            EXPECT_EQ(decode_name_part(name.substr(0, name.size() - suffix.size())), row.unit);
        }
    }
    // Any bytes go there and back.
    for (const std::string& raw :
         std::vector<std::string>{"", "_", "__", "_41", "_4", "x_FF_", "\xff\x01", "a-b.c", "_5F41",
                                  std::string("\0_00", 4)})
        EXPECT_EQ(decode_name_part(encode_name_part(raw)), raw) << raw;
}

TEST(UpsName, NumberedNamesStayWithinTheBound) {
    EXPECT_EQ(numbered_name("u-h-7", 2), "u-h-7-2");
    const std::string full = qualified_unit_name(std::string(200, 'u'), "h", 7);
    ASSERT_EQ(full.size(), kMaxUpsNameLength);
    std::set<std::string> seen{full};
    for (unsigned n = 2; n < 12; ++n) {
        const std::string name = numbered_name(full, n);
        EXPECT_TRUE(is_valid_ups_name(name)) << name;
        EXPECT_TRUE(name.ends_with("-" + std::to_string(n))) << name;
        EXPECT_TRUE(seen.insert(name).second) << name;
    }
}
