#include <gtest/gtest.h>

#include <string>

#include "util/text.hpp"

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
        {"c1\xc2\x85" "end", "c1\\u{85}end"},
        {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},
        // A lone lead byte at the end is passed on as it is.
        {"end\xc2", "end\xc2"},
    };
    for (const auto& row : rows) EXPECT_EQ(vh::loggable(row.in), row.want) << row.in;
}

}  // namespace
