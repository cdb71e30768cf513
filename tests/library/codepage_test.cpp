// SPDX-License-Identifier: MIT
// Stored names in the DOS and Windows code pages: the conversion both ways, what cannot be
// written, and the archive's index and the writer through the code page they are given.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/quorvane.h"

namespace {

std::string ToUtf8(uint32_t codepage, const std::string& stored, qv_error* error = nullptr) {
    std::vector<char> out(stored.size() * 4 + 1);
    size_t size = 0;
    const qv_error e =
        qv_name_to_utf8(codepage, stored.data(), stored.size(), out.data(), out.size(), &size);
    if (error != nullptr) *error = e;
    return e == QV_OK ? std::string(out.data(), size) : std::string("<error>");
}

qv_error FromUtf8(uint32_t codepage, const std::string& utf8, std::string& stored) {
    std::vector<char> out(utf8.size() + 1);
    size_t size = 0;
    const qv_error e =
        qv_name_from_utf8(codepage, utf8.data(), utf8.size(), out.data(), out.size(), &size);
    if (e == QV_OK) stored.assign(out.data(), size);
    return e;
}

struct Case {
    uint32_t codepage;
    std::string stored, utf8;
};

const Case Cases[] = {
    {437, "CAF\x82\x9B\xE1.TXT", "CAF\xC3\xA9\xC2\xA2\xC3\x9F.TXT"},  // é ¢ ß
    {850, "\x82\x9B\xD5", "\xC3\xA9\xC3\xB8\xC4\xB1"},                // é ø ı
    {852, "\x82\xA5\x9F", "\xC3\xA9\xC4\x85\xC4\x8D"},                // é ą č
    {866, "\x8F\xE0\xA8\xA2\xA5\xE2.TXT", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.TXT"},
    {932, "\x95\x5C\x82\xA0\xB1\\A.TXT", "\xE8\xA1\xA8\xE3\x81\x82\xEF\xBD\xB1\\A.TXT"},  // 表あｱ
    {1250, "\x8A\xB9\xE8", "\xC5\xA0\xC4\x85\xC4\x8D"},  // Š ą č
    {1251, "\xC0\xE0\xA8", "\xD0\x90\xD0\xB0\xD0\x81"},  // А а Ё
    {1252, "\x80\xE9\\X", "\xE2\x82\xAC\xC3\xA9\\X"},    // € é
    {QV_CODEPAGE_DEFAULT, "\x80", "\xE2\x82\xAC"},
};

TEST(LibraryCodePages, ConvertBothWays) {
    for (const Case& c : Cases) {
        SCOPED_TRACE("code page " + std::to_string(c.codepage));
        ASSERT_TRUE(qv_codepage_supported(c.codepage));
        EXPECT_EQ(ToUtf8(c.codepage, c.stored), c.utf8);
        std::string back;
        ASSERT_EQ(FromUtf8(c.codepage, c.utf8, back), QV_OK);
        EXPECT_EQ(back, c.stored);
    }
}

TEST(LibraryCodePages, EveryByteOfASingleBytePageHasAFormAndComesBack) {
    for (uint32_t codepage : {437u, 850u, 852u, 866u, 1250u, 1251u, 1252u}) {
        for (int b = 1; b < 256; ++b) {
            const std::string stored(1, static_cast<char>(b));
            std::string back;
            ASSERT_EQ(FromUtf8(codepage, ToUtf8(codepage, stored), back), QV_OK)
                << codepage << " byte " << b;
            EXPECT_EQ(back, stored) << codepage << " byte " << b;
        }
    }
    // Bytes a page leaves undefined stand for the code point of their value.
    EXPECT_EQ(ToUtf8(1250, "\x81"), "\xC2\x81");
    EXPECT_EQ(ToUtf8(1251, "\x98"), "\xC2\x98");
    EXPECT_EQ(ToUtf8(932,
                     "A\xFF"
                     "B"),
              "A\xC3\xBF"
              "B");  // no character starts with FF
}

TEST(LibraryCodePages, RefuseWhatTheyCannotWrite) {
    struct Refusal {
        uint32_t codepage;
        std::string utf8;
    } refusals[] = {
        {437, "\xE2\x82\xAC"},   // € is not in the DOS page
        {866, "\xC3\xA9"},       // é is not in the Cyrillic DOS page
        {1251, "\xE8\xA1\xA8"},  // 表
        {1252, "\xD0\x9F"},      // П
        {932, "\xC3\xA9"},       // é is not in the Japanese page
        {1252, "\xC3"},          // cut short
        {850, "\xC0\xAF"},       // an overlong "/"
        {1250, "\xED\xA0\x80"},  // a surrogate
    };
    for (const Refusal& r : refusals) {
        std::string stored;
        EXPECT_EQ(FromUtf8(r.codepage, r.utf8, stored), QV_ERR_NAME) << r.codepage << " " << r.utf8;
    }
    for (uint32_t unknown : {1u, 3u, 65001u, 70000u}) {
        EXPECT_FALSE(qv_codepage_supported(unknown));
        qv_error error;
        ToUtf8(unknown, "A", &error);
        EXPECT_EQ(error, QV_ERR_UNSUPPORTED);
    }
    char small[2];
    size_t size = 0;
    EXPECT_EQ(qv_name_to_utf8(866, "\x80\x80", 2, small, sizeof small, &size), QV_ERR_TOO_LARGE);
    EXPECT_EQ(size, 4u);  // what it would need, without the zero
}

// A whole archive of one member named `name` (UTF-8), its names stored in `codepage`.
std::vector<uint8_t> OneMember(uint32_t codepage, const std::string& name,
                               qv_written_member* written = nullptr) {
    qv_writer_options options;
    qv_writer_options_init(&options);
    options.codepage = codepage;
    qv_writer* w = nullptr;
    std::vector<uint8_t> image;
    if (qv_writer_create_memory(&options, &w) != QV_OK) return image;
    qv_member_spec spec;
    qv_member_spec_init(&spec);
    spec.name = name.c_str();
    const void* bytes = nullptr;
    size_t size = 0;
    if (qv_writer_add_memory(w, &spec, "hello", 5, written) == QV_OK &&
        qv_writer_finish(w, nullptr) == QV_OK && qv_writer_memory(w, &bytes, &size) == QV_OK) {
        image.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
    }
    qv_writer_free(w);
    return image;
}

// An archive written with names in a code page reads back with the same names through it, and
// with other names through another.
TEST(LibraryCodePages, WriterAndIndexUseTheirCodePage) {
    const std::string cyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\\\xD0\xB2\xD0\xB5\xD1\x82.TXT";
    qv_writer_options options;
    qv_writer_options_init(&options);
    options.codepage = 866;
    qv_writer* w = nullptr;
    ASSERT_EQ(qv_writer_create_memory(&options, &w), QV_OK);
    qv_member_spec spec;
    qv_member_spec_init(&spec);
    spec.name = cyrillic.c_str();
    const char data[] = "hello";
    ASSERT_EQ(qv_writer_add_memory(w, &spec, data, sizeof data - 1, nullptr), QV_OK);
    qv_member_spec_init(&spec);
    spec.name = "\xC3\xA9.TXT";  // é has no form in 866
    EXPECT_EQ(qv_writer_add_memory(w, &spec, data, 1, nullptr), QV_ERR_NAME);
    EXPECT_NE(std::string(qv_writer_error_detail(w)).find("code page 866"), std::string::npos)
        << qv_writer_error_detail(w);
    qv_writer_free(w);

    const std::vector<uint8_t> image = OneMember(866, cyrillic);
    ASSERT_FALSE(image.empty());

    struct Read {
        uint32_t codepage;
        std::string utf8;
    } reads[] = {
        {866, cyrillic},
        {1251, "\xD0\x8F\xD0\xB0\xD0\x81\\\xD1\x9E\xD2\x90\xD0\xB2.TXT"},  // other letters
        {QV_CODEPAGE_DEFAULT, ToUtf8(1252, "\x8F\xE0\xA8\\\xA2\xA5\xE2.TXT")},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(r.codepage);
        qv_open_options open;
        qv_open_options_init(&open);
        open.codepage = r.codepage;
        qv_archive* a = nullptr;
        ASSERT_EQ(qv_open_memory(image.data(), image.size(), &open, &a), QV_OK);
        qv_member m;
        ASSERT_EQ(qv_archive_member(a, 0, &m), QV_OK);
        EXPECT_EQ(std::string(m.name, m.name_size), "\x8F\xE0\xA8\\\xA2\xA5\xE2.TXT");
        EXPECT_EQ(std::string(m.name_utf8, m.name_utf8_size), r.utf8);
        qv_archive_close(a);
    }
    qv_open_options open;
    qv_open_options_init(&open);
    open.codepage = 3;
    qv_archive* none = nullptr;
    EXPECT_EQ(qv_open_memory(image.data(), image.size(), &open, &none), QV_ERR_UNSUPPORTED);
}

// In code page 932 a second byte may be 5C, the backslash's byte: only the UTF-8 form tells a
// folder apart from such a character, in the writer's report and in the index.
TEST(LibraryCodePages, ASecondByteOfBackslashIsNoFolder) {
    const std::string name = "\xE8\xA1\xA8\\\xE3\x81\x82.TXT";  // 表\あ.TXT, stored 95 5C 5C 82 A0
    qv_written_member written{};
    const std::vector<uint8_t> image = OneMember(932, name, &written);
    ASSERT_FALSE(image.empty());
    EXPECT_NE(written.status & QV_MEMBER_SAFE_NAME, 0u);
    for (uint32_t codepage : {932u, 1252u}) {
        qv_open_options open;
        qv_open_options_init(&open);
        open.codepage = codepage;
        qv_archive* a = nullptr;
        ASSERT_EQ(qv_open_memory(image.data(), image.size(), &open, &a), QV_OK);
        qv_member m;
        ASSERT_EQ(qv_archive_member(a, 0, &m), QV_OK);
        EXPECT_EQ(std::string(m.name, m.name_size), "\x95\x5C\\\x82\xA0.TXT");
        // Through 1252 the same bytes are a name with an empty part.
        EXPECT_EQ((m.status & QV_MEMBER_SAFE_NAME) != 0, codepage == 932) << codepage;
        qv_archive_close(a);
    }
}

}  // namespace
