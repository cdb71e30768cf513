// SPDX-License-Identifier: MIT
// The format's numbers against files from an independent writer, spelled out byte by byte. The
// round trips of our own writer and reader cannot see a number that is wrong in both at once;
// these files can.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/decoder.h"
#include "codec/format.h"
#include "quorvane/quorvane.h"
#include "support/test_support.h"
#include "tools/reference/reference_decoder.h"

namespace {

constexpr bool SameText(const char* a, const char* b) {
    for (; *a != '\0' || *b != '\0'; ++a, ++b) {
        if (*a != *b) return false;
    }
    return true;
}

// The library's C header states two of the format's values for C callers.
static_assert(QV_INSTALLER_OFFSET == format::EmbeddedArchiveOffset,
              "the library's installer offset is the launcher's");
static_assert(SameText(QV_SETUP_NAME, format::SetupProgramName),
              "the library's setup name is the launcher's");

using testsupport::Bytes;
using testsupport::FromHex;

Bytes Fixture(const std::string& name) {
    const auto dir = testsupport::FixturesDir();
    if (dir.empty() || !std::filesystem::exists(dir / name)) return {};
    return testsupport::ReadFile(dir / name);
}

// installer-worked-example.exe behind its launcher's image, copied from a hex dump of the file.
const char WorkedExampleArchive[] =
    "00 01"                                       // signature
    "0C 5F 71 76 73 65 74 75 70 2E 65 78 65"      // name length 12, "_qvsetup.exe"
    "01"                                          // flags: compressed
    "C3 30 C6 18"                                 // date 0x18C6, time 0x30C3
    "11 00 00 00 0B 00 00 00"                     // OriginalSize 17, PackedSize 11
    "09 00 14 61 62 63 00 60 64 07 10"            // one block of 9 bytes
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00";  // terminator

TEST(FormatAgainstFixtures, WorkedExampleInstallerReadsByTheFormatsNames) {
    const Bytes file = Fixture("installer-worked-example.exe");
    if (file.empty()) GTEST_FAIL() << "fixtures missing (QV_FIXTURES)";
    const Bytes archive = FromHex(WorkedExampleArchive);
    ASSERT_EQ(file.size(), 8480 + archive.size());
    ASSERT_EQ(Bytes(file.begin() + 8480, file.end()), archive);

    // From here on only the format's names find the fields.
    ASSERT_EQ(file.size() - archive.size(), size_t{format::EmbeddedArchiveOffset});
    const uint8_t* at = file.data() + format::EmbeddedArchiveOffset;
    EXPECT_EQ(format::ReadLe16(at), format::ArchiveSignature);
    at += format::SignatureSize;
    const uint32_t nameLength = at[0];
    EXPECT_EQ(std::string(at + 1, at + 1 + nameLength), format::SetupProgramName);
    EXPECT_EQ(nameLength + 1, sizeof format::SetupProgramName);
    const format::HeaderFields fields = format::ReadHeaderFields(at + 1 + nameLength);
    EXPECT_EQ(fields.flags, format::FlagCompressed);
    EXPECT_EQ(fields.dateTime, 0x18C630C3u);
    EXPECT_EQ(fields.originalSize, 17);
    EXPECT_EQ(fields.packedSize, 11);
    EXPECT_TRUE(format::SizesInRange(fields));

    const format::DosDateTime t = format::SplitDosDateTime(fields.dateTime);
    const unsigned split[] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
    const unsigned expected[] = {1992, 6, 6, 6, 6, 6};
    EXPECT_TRUE(std::equal(split, split + 6, expected));
    EXPECT_EQ(format::PackDosDateTime(t), fields.dateTime);

    const uint8_t* stream = at + format::HeaderMinSize + nameLength;
    const uint16_t length = format::ReadLe16(stream);
    EXPECT_EQ(format::BlockFramingSize + length, uint32_t(fields.packedSize));
    const uint8_t* terminator = stream + fields.packedSize;
    ASSERT_EQ(terminator + format::TerminatorSize, file.data() + file.size());
    EXPECT_TRUE(std::all_of(terminator, terminator + format::TerminatorSize,
                            [](uint8_t b) { return b == 0; }));

    // The block decodes to the text the fixture's notes give, ending at the hand-counted index.
    for (format::DecodeFunction decode : {&archive::DecodeBlock, &reference::DecodeBlock}) {
        std::vector<uint8_t> work(format::WorkBufferSize);
        int32_t produced = 0;
        const uint16_t end = decode(stream + format::BlockFramingSize, length, fields.flags,
                                    fields.originalSize, produced, work.data(), nullptr);
        ASSERT_EQ(end, 4117);
        EXPECT_EQ(produced, 17);
        EXPECT_EQ(std::string(work.begin() + format::HistorySize, work.begin() + end),
                  "abcabcabcabcdabca");
    }
}

// The block limits as the independent writer filled them: every compressed block but a member's
// last gives BlockOutputSize bytes, stored blocks reach MaxStoredBlock, matches reach
// MaxMatchDistance back and span MinMatchLength to MaxMatchLength.
TEST(FormatAgainstFixtures, FixtureBlocksReachTheLimits) {
    const auto manifest = testsupport::LoadFixtureManifest();
    if (manifest.empty()) GTEST_FAIL() << "fixtures missing (QV_FIXTURES)";
    size_t longestStored = 0;
    uint32_t farthest = 0, shortest = UINT32_MAX, longest = 0;
    for (const auto& fixture : manifest) {
        SCOPED_TRACE(fixture.file);
        const Bytes file = testsupport::ReadFile(testsupport::FixturesDir() / fixture.file);
        size_t pos = static_cast<size_t>(fixture.archiveOffset) + format::SignatureSize;
        for (const auto& member : fixture.members) {
            SCOPED_TRACE(member.name);
            const reference::MemberView view = reference::ReadMember(file, pos);
            pos = view.next;
            const reference::MemberCheck check =
                reference::CheckMember(view.stream, view.fields.flags, view.fields.originalSize);
            ASSERT_TRUE(check.WellFormed()) << check.FaultText();
            ASSERT_EQ(check.blockLengths.size(), size_t(member.blocks));
            if ((view.fields.flags & format::FlagCompressed) == 0) {
                for (size_t n : check.blockLengths) longestStored = std::max(longestStored, n);
                continue;
            }
            for (size_t i = 0; i + 1 < check.blockOutputs.size(); ++i) {
                EXPECT_EQ(check.blockOutputs[i], format::BlockOutputSize) << "block " << i;
            }
            for (const reference::MatchItem& m : check.matches) {
                farthest = std::max(farthest, m.distance);
                shortest = std::min(shortest, m.length);
                longest = std::max(longest, m.length);
            }
        }
    }
    EXPECT_EQ(longestStored, format::MaxStoredBlock);
    EXPECT_EQ(farthest, format::MaxMatchDistance);
    EXPECT_EQ(shortest, format::MinMatchLength);
    EXPECT_EQ(longest, format::MaxMatchLength);
}

}  // namespace
