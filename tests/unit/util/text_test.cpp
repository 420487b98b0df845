#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Loggable, EscapesOnlyControlCharacters) {
    struct Row {
        std::string in, want;
    } rows[] = {
        {"ups1", "ups1"},
        {"tab\tkept \\ and \"quotes\"", "tab\tkept \\ and \"quotes\""},
        {"x\r\nforged INFO line", "x\\r\\nforged INFO line"},
        {"\x1b[31mred", "\\u{1b}[31mred"},
        {std::string("nul\0byte", 8), "nul\\u{0}byte"},
        {"del\x7f", "del\\u{7f}"},
        // C1 controls (U+0080..U+009F) in UTF-8; other two-byte letters stay.
        {"c1\xc2\x85"
         "end",
         "c1\\u{85}end"},
        {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},
        // A lone lead byte at the end is passed on as it is.
        {"end\xc2", "end\xc2"},
    };
    for (const auto& row : rows) EXPECT_EQ(vh::loggable(row.in), row.want) << row.in;
}

}  // namespace

// Multi-byte white space is trimmed at either end, not only at the front.
TEST(TrimUnicode, BothEndsIncludingMultiByteSpace) {
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"\xc2\xa0"
         "a_ol",
         "a_ol"},                                       // U+00A0 in front
        {"a_ol\xc2\xa0", "a_ol"},                       // ... and behind
        {"a_ol\xe3\x80\x80", "a_ol"},                   // U+3000 behind
        {" \t\xe2\x80\x83x y\xe2\x80\xaf\r\n", "x y"},  // U+2003, U+202F
        {"x\xc3\xbc", "x\xc3\xbc"},  // a letter that ends in a continuation byte stays
        {"\xe3\x80\x80", ""},
        {"", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(vh::trim_unicode(r.in), r.out) << r.in;
}
