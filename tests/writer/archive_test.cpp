// SPDX-License-Identifier: MIT
// Member headers, archives, installer images and DOS dates as the writer lays them out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/reference/reference_decoder.h"
#include "tools/writer/corpus.h"
#include "tools/writer/writer.h"

namespace {

using testsupport::Bytes;
using testsupport::BytesOf;
using testsupport::FromHex;

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(BuildArchive, LaysOutTwoMembersExactly) {
    writer::Member text;
    text.name = "README.TXT";
    text.flags = 0;
    text.dateTime = 0x1E2F6B4Au;
    text.data = BytesOf("hi!");
    writer::Member program;
    program.name = "DISK1\\_QVSETUP.EXE";
    program.flags = 0x81;  // bits other than bit 0 are written as given
    program.dateTime = writer::DosDateTime(1994, 3, 5, 14, 30, 22);
    program.data = BytesOf("abcdefgh");

    const Bytes expected = Cat({
        FromHex("00 01"),  // signature
        FromHex("0A"), BytesOf("README.TXT"), FromHex("00"), FromHex("4A 6B 2F 1E"),
        FromHex("03 00 00 00"), FromHex("05 00 00 00"),  // sizes: 3 bytes, one framed block
        FromHex("03 00"), BytesOf("hi!"), FromHex("12"), BytesOf("DISK1\\_QVSETUP.EXE"),
        FromHex("81"),
        FromHex("CB 73 65 1C"),  // time 14:30:22 = 0x73CB, date 1994-03-05 = 0x1C65
        FromHex("08 00 00 00"), FromHex("0C 00 00 00"),
        FromHex("0A 00 00 61 62 63 64 65 66 67 68 00"), Bytes(14, 0),  // terminator
    });
    EXPECT_EQ(writer::BuildArchive({text, program}), expected);
    EXPECT_EQ(writer::BuildArchive({text, program}, false),
              Bytes(expected.begin(), expected.end() - 14));
    EXPECT_EQ(writer::BuildArchive({}), Cat({FromHex("00 01"), Bytes(14, 0)}));
}

TEST(EncodeMember, HeaderAgreesWithItsBlockStream) {
    for (uint8_t flags : {0x00, 0x01}) {
        for (size_t size : {0u, 1u, 28669u, 70000u}) {
            SCOPED_TRACE(std::to_string(flags) + "/" + std::to_string(size));
            writer::Member m;
            m.name = "A\\B.BIN";
            m.flags = flags;
            m.data = writer::MakeCorpus(writer::Kind::Executable, size, 8);
            const Bytes encoded = writer::EncodeMember(m);
            const reference::MemberView v = reference::ReadMember(encoded, 0);
            EXPECT_EQ(v.next, encoded.size());
            EXPECT_EQ(v.name, m.name);
            EXPECT_EQ(v.fields.originalSize, static_cast<int32_t>(size));
            const reference::MemberCheck d =
                reference::CheckMember(v.stream, v.fields.flags, v.fields.originalSize);
            EXPECT_TRUE(d.WellFormed()) << d.FaultText();
            EXPECT_EQ(d.output, m.data);
            if (size == 0) {
                EXPECT_EQ(v.fields.packedSize, 0);  // a zero-length member has no blocks
            }
            if (flags == 0) {
                for (size_t len : d.blockLengths) EXPECT_LE(len, writer::MaxStoredBlock);
            }
        }
    }
}

TEST(EncodeMember, RawModeWritesTheGivenBlocksAndFields) {
    // The worked example: one compressed block that decodes to abcabcabcabcdabca.
    writer::Member m;
    m.name = "X";
    m.blocks = writer::Blocks{FromHex("14 61 62 63 00 60 64 07 10")};
    m.originalSize = 17;
    const Bytes encoded = writer::EncodeMember(m);
    EXPECT_EQ(encoded, FromHex("01 58 01 00 00 00 00 11 00 00 00 0B 00 00 00"
                               "09 00 14 61 62 63 00 60 64 07 10"));
    const reference::MemberView v = reference::ReadMember(encoded, 0);
    const reference::MemberCheck d =
        reference::CheckMember(v.stream, v.fields.flags, v.fields.originalSize);
    EXPECT_TRUE(d.WellFormed()) << d.FaultText();
    EXPECT_EQ(d.output, BytesOf("abcabcabcabcdabca"));

    // Hostile headers: the sizes are written as given, even where they disagree with the data.
    writer::Member hostile;
    hostile.name = "BAD";
    hostile.data = BytesOf("abc");
    hostile.originalSize = -1;
    hostile.packedSize = 0x7FFFFFFF;
    const Bytes header = writer::EncodeMember(hostile);
    EXPECT_EQ(Bytes(header.begin() + 5, header.begin() + 17),
              FromHex("00 00 00 00 FF FF FF FF FF FF FF 7F"));

    // Raw blocks, empty ones included, are framed one by one.
    writer::Member empty;
    empty.flags = 0;
    empty.blocks = writer::Blocks{{}, FromHex("41")};
    empty.originalSize = 1;
    EXPECT_EQ(writer::EncodeMember(empty),
              FromHex("00 00 00 00 00 00 01 00 00 00 05 00 00 00 00 00 01 00 41"));
}

TEST(EncodeMember, NameLengthLimits) {
    for (size_t length : {0u, 1u, 254u, 255u}) {
        writer::Member m;
        m.name = std::string(length, 'N');
        const Bytes encoded = writer::EncodeMember(m);
        EXPECT_EQ(encoded[0], length);
        EXPECT_EQ(encoded.size(), 14 + length);
    }
    writer::Member tooLong;
    tooLong.name = std::string(256, 'N');
    EXPECT_THROW(writer::EncodeMember(tooLong), std::invalid_argument);
    writer::Member bigBlock;
    bigBlock.blocks = writer::Blocks{Bytes(65536, 0)};
    EXPECT_THROW(writer::EncodeMember(bigBlock), std::invalid_argument);
}

TEST(BuildInstaller, PlacesTheArchiveAt8480) {
    const Bytes archive = writer::BuildArchive({});
    const Bytes plain = writer::BuildInstaller(archive);
    ASSERT_EQ(plain.size(), 8480 + archive.size());
    EXPECT_EQ(plain[0], 'M');
    EXPECT_EQ(plain[1], 'Z');
    EXPECT_EQ(Bytes(plain.begin() + 2, plain.begin() + 8480), Bytes(8478, 0));
    EXPECT_EQ(Bytes(plain.begin() + 8480, plain.end()), archive);

    const Bytes stub = writer::MakeCorpus(writer::Kind::Random, 8480, 1);
    const Bytes full = writer::BuildInstaller(archive, stub);
    EXPECT_EQ(Bytes(full.begin(), full.begin() + 8480), stub);
    EXPECT_EQ(Bytes(full.begin() + 8480, full.end()), archive);

    const Bytes small = writer::BuildInstaller(archive, BytesOf("MZstub"));
    EXPECT_EQ(Bytes(small.begin(), small.begin() + 6), BytesOf("MZstub"));
    EXPECT_EQ(small.size(), 8480 + archive.size());

    EXPECT_THROW(writer::BuildInstaller(archive, Bytes(8481, 'M')), std::invalid_argument);
}

TEST(DosDateTime, PacksDateHighAndTimeLow) {
    const struct {
        int y, mo, d, h, mi, s;
        uint32_t packed;
    } cases[] = {
        {1980, 1, 1, 0, 0, 0, 0x00210000u},
        {1980, 1, 1, 0, 0, 1, 0x00210000u},  // two-second steps, rounded down
        {1994, 3, 5, 14, 30, 22, 0x1C6573CBu},
        {2107, 12, 31, 23, 59, 59, 0xFF9FBF7Du},
    };
    for (const auto& c : cases)
        EXPECT_EQ(writer::DosDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s), c.packed) << c.y;

    const int bad[][6] = {
        {1979, 12, 31, 23, 59, 58}, {2108, 1, 1, 0, 0, 0},  {1990, 0, 1, 0, 0, 0},
        {1990, 13, 1, 0, 0, 0},     {1990, 1, 0, 0, 0, 0},  {1990, 1, 32, 0, 0, 0},
        {1990, 1, 1, 24, 0, 0},     {1990, 1, 1, 0, 60, 0}, {1990, 1, 1, 0, 0, 60}};
    for (const auto& b : bad)
        EXPECT_THROW(writer::DosDateTime(b[0], b[1], b[2], b[3], b[4], b[5]), std::invalid_argument)
            << b[0] << "-" << b[1] << "-" << b[2] << " " << b[3] << ":" << b[4] << ":" << b[5];
}

TEST(DosDateTime, LocalTimeRoundTrips) {
    for (uint32_t packed :
         {writer::DosDateTime(1995, 8, 24, 9, 30, 0), writer::DosDateTime(2001, 1, 15, 12, 0, 58),
          writer::DosDateTime(2038, 6, 1, 18, 45, 10)}) {
        EXPECT_EQ(writer::DosDateTimeFromTime(writer::TimeFromDosDateTime(packed)), packed);
    }
    // Times outside the DOS range are held at its ends.
    EXPECT_EQ(writer::DosDateTimeFromTime(0), writer::DosDateTime(1980, 1, 1, 0, 0, 0));
}

}  // namespace
