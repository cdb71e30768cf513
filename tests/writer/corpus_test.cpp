// SPDX-License-Identifier: MIT
// The content generators: exact sizes, the same bytes for the same seed, and each kind's shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/test_support.h"
#include "tools/writer/corpus.h"

namespace {

using testsupport::Bytes;

TEST(MakeCorpus, ExactSizeAndDeterministicPerSeed) {
    for (writer::Kind kind : writer::AllKinds) {
        SCOPED_TRACE(std::string(writer::KindName(kind)));
        for (size_t size : {0u, 1u, 7u, 4096u, 100003u}) {
            const Bytes a = writer::MakeCorpus(kind, size, 42);
            EXPECT_EQ(a.size(), size);
            EXPECT_EQ(a, writer::MakeCorpus(kind, size, 42));
        }
        EXPECT_NE(writer::MakeCorpus(kind, 4096, 1), writer::MakeCorpus(kind, 4096, 2));
    }
}

TEST(MakeCorpus, KindsHaveTheirShape) {
    const Bytes exe = writer::MakeCorpus(writer::Kind::Executable, 65536, 3);
    EXPECT_EQ(exe[0], 'M');
    EXPECT_EQ(exe[1], 'Z');
    const std::string exeText(exe.begin(), exe.end());
    EXPECT_NE(exeText.find(std::string("PE\0\0", 4)), std::string::npos);
    EXPECT_NE(exeText.find(".text"), std::string::npos);
    EXPECT_NE(exeText.find("KERNEL32.dll"), std::string::npos);
    EXPECT_NE(exeText.find(std::string(64, '\0')), std::string::npos);

    const Bytes text = writer::MakeCorpus(writer::Kind::Text, 65536, 3);
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](uint8_t c) {
        return c == '\r' || c == '\n' || (c >= 0x20 && c < 0x7F);
    }));
    EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 65536 / 80);

    const Bytes random = writer::MakeCorpus(writer::Kind::Random, 65536, 3);
    size_t counts[256] = {};
    for (uint8_t b : random) ++counts[b];
    EXPECT_LT(*std::max_element(std::begin(counts), std::end(counts)), 65536 / 256 * 2);
    EXPECT_GT(*std::min_element(std::begin(counts), std::end(counts)), 65536 / 256 / 2);
}

TEST(KindName, RoundTrips) {
    for (writer::Kind kind : writer::AllKinds)
        EXPECT_EQ(writer::KindFromName(writer::KindName(kind)), kind);
    EXPECT_FALSE(writer::KindFromName("Executable").has_value());
    EXPECT_FALSE(writer::KindFromName("").has_value());
}

}  // namespace
