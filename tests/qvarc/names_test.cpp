// SPDX-License-Identifier: MIT
// Member names: the code page, the escaped forms, the numbered names of members that land on
// one name, and the case folding of patterns. (Which names may be extracted:
// extract_dir_test.cpp.)
#include <gtest/gtest.h>

#include "quorvane/quorvane.h"
#include "tools/qvarc/names.h"
#include "tools/qvarc/patterns.h"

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
        // What a terminal acts on: ESC, BEL, CR, tab, backspace, and the C1 CSI.
        {"\x1B]0;owned\x07\rX\tY\b\xC2\x9B", "\\x1B]0;owned\\x07\\x0DX\\x09Y\\x08\\x9B",
         "\"\\u001B]0;owned\\u0007\\u000DX\\u0009Y\\u0008\\u009B\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DisplayName(c.utf8), c.display);
        EXPECT_EQ(JsonName(c.utf8), c.json);
    }
}

// The names members are written as, member by member: "NAME (N).EXT" for each that an earlier
// one took, compared without case; a number that a member's own name holds is passed over.
TEST(Names, NumberedNamesOfMembersThatLandOnOne) {
    constexpr size_t None = Target::None;
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> paths;
        std::vector<size_t> clashes;
    } cases[] = {
        {{"A.TXT", "B.TXT"}, {"A.TXT", "B.TXT"}, {None, None}},
        {{"A.TXT", "A.TXT", "A.TXT"}, {"A.TXT", "A (2).TXT", "A (3).TXT"}, {None, 0, 0}},
        {{"READ.ME", "read.me"}, {"READ.ME", "read (2).me"}, {None, 0}},
        // A name that is a numbered one already: the numbers go round it, and its own twin
        // clashes with the member that was numbered into its name.
        {{"A.TXT", "A (2).TXT", "a.txt", "A (2).TXT"},
         {"A.TXT", "A (2).TXT", "a (3).txt", "A (2) (2).TXT"},
         {None, None, 0, 1}},
        {{"A.TXT", "a.txt", "A (2).TXT"}, {"A.TXT", "a (2).txt", "A (2) (2).TXT"}, {None, 0, 1}},
        // No extension, a dot in a folder only, a leading dot, several dots.
        {{"DIR.D/README", "dir.d/readme"}, {"DIR.D/README", "dir.d/readme (2)"}, {None, 0}},
        {{".profile", ".PROFILE"}, {".profile", ".PROFILE (2)"}, {None, 0}},
        {{"a.tar.gz", "A.TAR.GZ"}, {"a.tar.gz", "A.TAR (2).GZ"}, {None, 0}},
        // Folders compare without case too; other folders keep their own numbers.
        {{"SUB/X", "sub/x", "OTHER/X", "Sub/X"},
         {"SUB/X", "sub/x (2)", "OTHER/X", "Sub/X (3)"},
         {None, 0, None, 0}},
        // Beyond ASCII, as a file system that ignores case compares.
        {{"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
         {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9 (2)"},
         {None, 0}},
        {{}, {}, {}},
    };
    for (const Case& c : cases) {
        const std::vector<Target> targets = NumberTargets(c.names);
        ASSERT_EQ(targets.size(), c.paths.size());
        for (size_t k = 0; k < targets.size(); ++k) {
            EXPECT_EQ(targets[k].path, c.paths[k]) << c.names[k];
            EXPECT_EQ(targets[k].clash, c.clashes[k]) << c.names[k];
        }
    }
    // Many of one name: each gets the next number, none is lost.
    const std::vector<Target> many = NumberTargets(std::vector<std::string>(1000, "X.DAT"));
    ASSERT_EQ(many.size(), 1000u);
    EXPECT_EQ(many[0].path, "X.DAT");
    for (size_t k = 1; k < many.size(); ++k) {
        EXPECT_EQ(many[k].path, "X (" + std::to_string(k + 1) + ").DAT");
        EXPECT_EQ(many[k].clash, 0u);
    }
}

// The folding of patterns, letter by letter: a letter is one with its upper case only when that
// upper case lowers to the letter again.
TEST(Names, PatternsFoldCaseLetterByLetterOneToOne) {
    const PatternFold fold;
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"a", "A", true},
        {"\xC3\xA9", "\xC3\x89", true},  // é É
        {"\xC3\xBF", "\xC5\xB8", true},  // ÿ Ÿ (9F and FF in Windows-1252)
        {"\xC5\xA1", "\xC5\xA0", true},  // š Š
        {"\xD0\xB8", "\xD0\x98", true},  // и И
        {"\xCE\xBC", "\xCE\x9C", true},  // μ Μ (Greek)
        {"\xC5\xBF", "S", false},        // ſ (long s) is not S
        {"\xC5\xBF", "s", false},
        {"\xC4\xB1", "I", false},  // ı (dotless i) is not I
        {"\xC4\xB1", "i", false},
        {"\xC4\xB0", "I", false},         // İ is not I either
        {"\xCE\xBC", "\xC2\xB5", false},  // μ (Greek) is not µ (micro sign)
        {"\xCE\x9C", "\xC2\xB5", false},
        {"\xE2\x84\xAA", "K", false},         // the Kelvin sign is not K
        {"\xE2\x84\xAB", "\xC3\x85", false},  // the Angstrom sign is not Å
        {"\xCF\x82", "\xCF\x83", false},      // final sigma is not sigma
        {"\xC3\x9F", "SS", false},            // ß is one letter
        {"/", "\\", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fold(c.a) == fold(c.b), c.same) << c.a << " " << c.b;
    }
    // Each of those letters selects only itself (and its own other case).
    for (const char* letter : {"\xC5\xBF", "\xC4\xB1", "\xCE\xBC", "\xC2\xB5"}) {
        const std::u32string pattern = fold(std::string(letter) + "*");
        EXPECT_TRUE(GlobMatches(pattern, fold(std::string(letter) + "x"))) << letter;
        for (const char* other : {"S", "s", "I", "i", "SETUP.EXE", "\xC2\xB5", "\xCE\xBC"}) {
            if (std::string(other) == letter) continue;
            EXPECT_FALSE(GlobMatches(pattern, fold(other))) << letter << " " << other;
        }
    }
    // Over Windows-1252 the folding is the launcher's: two characters are one exactly when the
    // launcher's name rule takes one for the other.
    for (unsigned a = 0x20; a < 0x100; ++a) {
        if (a == '.' || a == '\\' || a == '*' || a == '/') continue;
        const std::string byteA(1, static_cast<char>(a));
        const std::u32string foldedA = fold(Utf8FromStored(1252, byteA));
        for (unsigned b = 0x20; b < 0x100; ++b) {
            if (b == '.' || b == '\\' || b == '*' || b == '/') continue;
            const std::string byteB(1, static_cast<char>(b));
            const bool launcher = qv_match_name((byteA + ".").c_str(), byteB.data(), 1) != 0;
            ASSERT_EQ(foldedA == fold(Utf8FromStored(1252, byteB)), launcher)
                << std::hex << a << " " << b;
        }
    }
}

}  // namespace
