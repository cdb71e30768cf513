// SPDX-License-Identifier: MIT
// The kind of program a member holds, from hand-made executable headers, and code pages by
// number and by name.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/quorvane.h"
#include "tools/writer/writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A DOS header whose field at 0x3C points at `at`, with `signature` there and, for "PE", the
// machine and the optional header's magic behind it.
Bytes Executable(const char* signature, uint32_t at = 0x80, uint16_t machine = 0,
                 uint16_t magic = 0) {
    Bytes b(at + 64, 0);
    b[0] = 'M';
    b[1] = 'Z';
    b[0x18] = 0x40;  // relocations behind the header, as linkers of new executables write
    for (int i = 0; i < 4; ++i) b[0x3C + i] = static_cast<uint8_t>(at >> (8 * i));
    std::memcpy(&b[at], signature, std::strlen(signature) + (signature[0] == 'P' ? 1 : 0));
    b[at + 4] = static_cast<uint8_t>(machine);
    b[at + 5] = static_cast<uint8_t>(machine >> 8);
    b[at + 24] = static_cast<uint8_t>(magic);
    b[at + 25] = static_cast<uint8_t>(magic >> 8);
    return b;
}

struct KindCase {
    const char* what;
    Bytes bytes;
    qv_program_kind kind;
    const char* name;
};

std::vector<KindCase> KindCases() {
    Bytes dosOnly(200, 0x90);
    dosOnly[0] = 'M';
    dosOnly[1] = 'Z';
    dosOnly[0x3C] = 0x10;  // points into the header itself: no new header
    Bytes dosPointingAway = dosOnly;
    dosPointingAway[0x3C] = 0x00;
    dosPointingAway[0x3D] = 0x10;  // behind the end
    Bytes shortMz = {'M', 'Z', 0, 0};
    return {
        {"no MZ", {'P', 'K', 3, 4, 0, 0}, QV_PROGRAM_NONE, "none"},
        {"empty", {}, QV_PROGRAM_NONE, "none"},
        {"ZM", {'Z', 'M', 0, 0}, QV_PROGRAM_NONE, "none"},
        {"MZ alone, short", shortMz, QV_PROGRAM_DOS, "dos"},
        {"DOS program", dosOnly, QV_PROGRAM_DOS, "dos"},
        {"new header behind the end", dosPointingAway, QV_PROGRAM_DOS, "dos"},
        {"unknown signature", Executable("XY"), QV_PROGRAM_DOS, "dos"},
        {"NE", Executable("NE"), QV_PROGRAM_WIN16, "win16"},
        {"NE far in", Executable("NE", 0x4000), QV_PROGRAM_WIN16, "win16"},
        {"LE", Executable("LE"), QV_PROGRAM_OTHER, "other"},
        {"LX", Executable("LX"), QV_PROGRAM_OTHER, "other"},
        {"PE i386", Executable("PE\0", 0x80, 0x014C, 0x10B), QV_PROGRAM_WIN32, "win32"},
        {"PE32+ x86-64", Executable("PE\0", 0xE8, 0x8664, 0x20B), QV_PROGRAM_WIN64, "win64"},
        {"PE ARM64", Executable("PE\0", 0x80, 0xAA64, 0x20B), QV_PROGRAM_OTHER, "other"},
        {"PE Itanium", Executable("PE\0", 0x80, 0x0200, 0x20B), QV_PROGRAM_OTHER, "other"},
        {"PE32+ claiming i386", Executable("PE\0", 0x80, 0x014C, 0x20B), QV_PROGRAM_OTHER, "other"},
    };
}

TEST(LibraryProgram, KindsFromHeaders) {
    for (const KindCase& c : KindCases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qv_program_kind_of(c.bytes.data(), c.bytes.size()), c.kind);
        EXPECT_STREQ(qv_program_kind_name(c.kind), c.name);
    }
}

// The same through an archive's members, stored and compressed, and cut short.
TEST(LibraryProgram, KindsOfMembers) {
    std::vector<writer::Member> members;
    const std::vector<KindCase> cases = KindCases();
    for (const KindCase& c : cases) {
        for (bool compressed : {false, true}) {
            writer::Member m;
            m.name = std::string(c.what) + (compressed ? ".Z" : ".S");
            m.data = c.bytes;
            m.flags = compressed ? writer::FlagCompressed : 0;
            members.push_back(m);
        }
    }
    const Bytes archive = writer::BuildArchive(members);
    qv_archive* a = nullptr;
    ASSERT_EQ(qv_open_memory(archive.data(), archive.size(), nullptr, &a), QV_OK);
    for (size_t i = 0; i < members.size(); ++i) {
        SCOPED_TRACE(members[i].name);
        qv_program_kind kind = QV_PROGRAM_OTHER;
        if (cases[i / 2].bytes.empty()) kind = QV_PROGRAM_NONE;
        ASSERT_EQ(qv_member_program(a, i, &kind), QV_OK);
        EXPECT_EQ(kind, cases[i / 2].kind);
    }
    qv_program_kind kind = QV_PROGRAM_WIN64;
    EXPECT_EQ(qv_member_program(a, members.size(), &kind), QV_ERR_ARGUMENT);
    EXPECT_EQ(kind, QV_PROGRAM_WIN64);
    EXPECT_EQ(qv_member_program(a, 0, nullptr), QV_ERR_ARGUMENT);
    qv_archive_close(a);
}

// A damaged member: judged by the bytes that decoded soundly before its fault (here all of them,
// the blocks ending short of OriginalSize).
TEST(LibraryProgram, ADamagedMemberIsJudgedByItsSoundBytes) {
    writer::Member m;
    m.name = "_QVSETUP.EXE";
    m.data = Executable("PE\0", 0x80, 0x8664, 0x20B);
    m.flags = 0;
    m.originalSize = static_cast<int32_t>(m.data.size() + 100);
    const Bytes archive = writer::BuildArchive({m});
    qv_archive* a = nullptr;
    ASSERT_EQ(qv_open_memory(archive.data(), archive.size(), nullptr, &a), QV_OK);
    ASSERT_NE(qv_check(a, 0, nullptr), QV_OK);
    qv_program_kind kind = QV_PROGRAM_NONE;
    ASSERT_EQ(qv_member_program(a, 0, &kind), QV_OK);
    EXPECT_EQ(kind, QV_PROGRAM_WIN64);
    qv_archive_close(a);
}

// Code pages by name: the system's encodings and numbers with their prefixes, case ignored.
TEST(LibraryCodePages, ByName) {
    struct Case {
        const char* name;
        uint32_t codepage;
    } cases[] = {
        {"866", 866},           {"cp866", 866},     {"IBM866", 866},   {"Cp-866", 866},
        {"windows-1251", 1251}, {"SHIFT_JIS", 932}, {"sjis", 932},     {"GBK", 936},
        {"BIG5", 950},          {"uhc", 949},       {"KOI8-R", 20866}, {"ISO-8859-5", 28595},
        {"iso8859-7", 28597},   {"737", 737},       {"1258", 1258},    {"TIS-620", 874},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t page = 0;
        ASSERT_EQ(qv_codepage_from_name(c.name, &page), QV_OK);
        EXPECT_EQ(page, c.codepage);
    }
    for (const char* bad : {"", "cp", "klingon", "cp99999", "65001", "utf-8", "1252x",
                            "a-very-long-name-that-is-no-encoding-at-all"}) {
        SCOPED_TRACE(bad);
        uint32_t page = 7;
        EXPECT_EQ(qv_codepage_from_name(bad, &page), QV_ERR_UNSUPPORTED);
        EXPECT_EQ(page, 7u);
    }
    uint32_t page = 0;
    EXPECT_EQ(qv_codepage_from_name(nullptr, &page), QV_ERR_ARGUMENT);
    EXPECT_EQ(qv_codepage_from_name("866", nullptr), QV_ERR_ARGUMENT);
}

// The pages beyond the first eight, each with a letter of its own script, both ways.
TEST(LibraryCodePages, PagesOfEveryScript) {
    struct Case {
        uint32_t codepage;
        std::string stored, utf8;
    } cases[] = {
        {737, "\x80\x98", "\xCE\x91\xCE\xB1"},                  // Α α (Greek DOS)
        {775, "\x80", "\xC4\x86"},                              // Ć (Baltic DOS)
        {855, "\x80", "\xD1\x92"},                              // ђ (Cyrillic DOS)
        {857, "\x98", "\xC4\xB0"},                              // İ (Turkish DOS)
        {862, "\x80", "\xD7\x90"},                              // א (Hebrew DOS)
        {869, "\xA4", "\xCE\x91"},                              // Α (Greek DOS)
        {874, "\xA1", "\xE0\xB8\x81"},                          // ก (Thai)
        {936, "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},  // 你好
        {949, "\xC7\xD1", "\xED\x95\x9C"},                      // 한
        {950, "\xA4\xA4", "\xE4\xB8\xAD"},                      // 中
        {1253, "\xC1", "\xCE\x91"},                             // Α
        {1254, "\xDD", "\xC4\xB0"},                             // İ
        {1255, "\xE0", "\xD7\x90"},                             // א
        {1256, "\xC7", "\xD8\xA7"},                             // ا
        {1257, "\xC0", "\xC4\x84"},                             // Ą
        {1258, "\xC3", "\xC4\x82"},                             // Ă
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("code page " + std::to_string(c.codepage));
        ASSERT_TRUE(qv_codepage_supported(c.codepage));
        char out[64];
        size_t size = 0;
        ASSERT_EQ(
            qv_name_to_utf8(c.codepage, c.stored.data(), c.stored.size(), out, sizeof out, &size),
            QV_OK);
        EXPECT_EQ(std::string(out, size), c.utf8);
        ASSERT_EQ(
            qv_name_from_utf8(c.codepage, c.utf8.data(), c.utf8.size(), out, sizeof out, &size),
            QV_OK);
        EXPECT_EQ(std::string(out, size), c.stored);
    }
}

}  // namespace
