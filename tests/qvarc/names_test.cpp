// SPDX-License-Identifier: MIT
// Member names: the code page and the escaped forms. (Which names may be extracted:
// extract_dir_test.cpp.)
#include <gtest/gtest.h>

#include "tools/qvarc/names.h"

namespace {

using namespace qvarc;

TEST(Names, CodePageRoundTripsEveryByte) {
    for (int b = 0; b < 256; ++b) {
        std::string stored(1, static_cast<char>(b));
        std::optional<std::string> back = Utf8To1252(Utf8From1252(stored));
        ASSERT_TRUE(back.has_value()) << b;
        EXPECT_EQ(*back, stored) << b;
    }
}

TEST(Names, CodePageTable) {
    struct Case {
        uint8_t byte;
        char32_t codePoint;
    } cases[] = {
        {0x41, U'A'},   {0x80, 0x20AC}, {0x81, 0x0081}, {0x8A, 0x0160}, {0x8D, 0x008D},
        {0x9F, 0x0178}, {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF}, {0x90, 0x0090},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CodePointOf1252(c.byte), c.codePoint) << int(c.byte);
        EXPECT_EQ(ByteOf1252(c.codePoint), c.byte) << int(c.byte);
    }
    EXPECT_FALSE(ByteOf1252(0x3042).has_value());  // a character of no Western code page
}

TEST(Names, Utf8ToCodePageRefusesWhatItCannotWrite) {
    EXPECT_EQ(Utf8To1252("caf\xC3\xA9"), std::optional<std::string>("caf\xE9"));
    EXPECT_EQ(Utf8To1252("\xE2\x82\xAC"), std::optional<std::string>("\x80"));
    const char* refused[] = {
        "\xE6\x97\xA5",  // not in the code page
        "\xC3",          // cut short
        "\xC0\xAF",      // overlong "/"
        "\xED\xA0\x80",  // a surrogate
        "\xFF",          // no UTF-8 at all
    };
    for (const char* text : refused) EXPECT_FALSE(Utf8To1252(text).has_value()) << text;
}

TEST(Names, DisplayAndJsonEscapeTheSameCharacters) {
    struct Case {
        std::string stored, display, json;
    } cases[] = {
        {"DATA\\TABLE.DAT", "DATA\\TABLE.DAT", "\"DATA\\\\TABLE.DAT\""},
        {"caf\xE9", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {std::string("a\x01"
                     "b\n",
                     4),
         "a\\x01b\\x0A", "\"a\\u0001b\\u000A\""},
        {std::string("x\0y", 3), "x\\x00y", "\"x\\u0000y\""},
        {"\x81\x7F", "\\x81\\x7F", "\"\\u0081\\u007F\""},
        {"say \"hi\"", "say \"hi\"", "\"say \\\"hi\\\"\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DisplayName(c.stored), c.display);
        EXPECT_EQ(JsonName(c.stored), c.json);
    }
}

}  // namespace
