// SPDX-License-Identifier: MIT
// Member names: the code page and the escaped forms. (Which names may be extracted:
// extract_dir_test.cpp.)
#include <gtest/gtest.h>

#include "tools/qvarc/names.h"

namespace {

using namespace qvarc;

TEST(Names, ThroughTheCodePageBothWays) {
    EXPECT_EQ(Utf8FromStored(1252, "caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(Utf8FromStored(866, "\x8F"), "\xD0\x9F");
    EXPECT_EQ(StoredFromUtf8(1251, "\xD0\x9F"), std::optional<std::string>("\xCF"));
    EXPECT_EQ(StoredFromUtf8(1252, "\xD0\x9F"), std::nullopt);
}

TEST(Names, DisplayAndJsonEscapeTheSameCharacters) {
    struct Case {
        std::string utf8, display, json;
    } cases[] = {
        {"DATA\\TABLE.DAT", "DATA\\TABLE.DAT", "\"DATA\\\\TABLE.DAT\""},
        {"caf\xC3\xA9", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {std::string("a\x01"
                     "b\n",
                     4),
         "a\\x01b\\x0A", "\"a\\u0001b\\u000A\""},
        {std::string("x\0y", 3), "x\\x00y", "\"x\\u0000y\""},
        {"\xC2\x81\x7F", "\\x81\\x7F", "\"\\u0081\\u007F\""},  // C1 and DEL
        {"a\xFF", "a\\xFF", "\"a\\u00FF\""},                   // a byte that is no UTF-8
        {"say \"hi\"", "say \"hi\"", "\"say \\\"hi\\\"\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DisplayName(c.utf8), c.display);
        EXPECT_EQ(JsonName(c.utf8), c.json);
    }
}

}  // namespace
