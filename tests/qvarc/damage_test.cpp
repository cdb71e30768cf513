// SPDX-License-Identifier: MIT
// Damaged archives: test and extract name the bad member and what is wrong, handle the good
// ones, and never leave a half-written or clobbered file.
#include <functional>

#include <gtest/gtest.h>

#include "qvarc/qvarc_run.h"
#include "support/test_support.h"
#include "tools/writer/corpus.h"
#include "tools/writer/writer.h"

namespace {

namespace fs = std::filesystem;
using qvarctest::Qvarc;
using testsupport::Bytes;
using testsupport::FromHex;
using testsupport::ScratchDir;

const Bytes Good1 = writer::MakeCorpus(writer::Kind::Text, 20000, 11);  // two compressed blocks
const Bytes Good2 = writer::MakeCorpus(writer::Kind::Executable, 5000, 12);

writer::Member Raw(bool compressed, writer::Blocks blocks, std::optional<int32_t> originalSize) {
    writer::Member m;
    m.name = "BAD.BIN";
    m.flags = compressed ? writer::FlagCompressed : 0;
    m.dateTime = 0x21A26000;
    m.blocks = std::move(blocks);
    m.originalSize = originalSize;
    return m;
}

struct BadMember {
    const char* what;
    writer::Member member;
    const char* problem;  // what test and extract say about it
};

std::vector<BadMember> BadMembers() {
    return {
        {"match before the first byte", Raw(true, {FromHex("80 FF 0F")}, 3),
         "block 1: a match reaches before the member's first byte"},
        {"items behind the block's bytes", Raw(true, {FromHex("FF 00")}, 100),
         "block 1: compressed data runs past the end of the block"},
        {"match past OriginalSize", Raw(true, {FromHex("10 61 62 63 00 00")}, 5),
         "block 1: an item runs past OriginalSize"},
        {"second block corrupt",
         Raw(true, {writer::CompressBlocks(Bytes(16384, 'x'))[0], FromHex("80 00 00")}, 16386),
         "block 2: an item runs past OriginalSize"},
        {"stored block too long", Raw(false, {Bytes(30000, 1)}, 30000),
         "block 1: stored block longer than 28668 bytes"},
        {"block over the buffer", Raw(false, {Bytes(40000, 1)}, 40000),
         "block 1: length 40000 over the limit of 32768"},
        {"output short of OriginalSize", Raw(false, {Bytes(100, 1)}, 110),
         "sizes do not add up: the blocks give 100 bytes, OriginalSize is 110"},
        {"stored output past OriginalSize", Raw(false, {Bytes(100, 1)}, 90),
         "sizes do not add up: the blocks give 100 bytes, OriginalSize is 90"},
        {"blocks behind OriginalSize", Raw(false, {Bytes(50, 1), Bytes(50, 2)}, 50),
         "sizes do not add up: OriginalSize is reached after 52 of PackedSize 104 bytes"},
    };
}

TEST(Damage, BadMemberIsReportedAndTheGoodOnesGoOn) {
    for (const BadMember& bad : BadMembers()) {
        SCOPED_TRACE(bad.what);
        ScratchDir dir;
        std::vector<writer::Member> members = {
            qvarctest::MakeMember("GOOD1.TXT", Good1, true),
            bad.member,
            qvarctest::MakeMember("GOOD2.EXE", Good2, false),
        };
        testsupport::WriteFile(dir / "a.bin", writer::BuildArchive(members));

        qvarctest::Result test = Qvarc({"test", "a.bin"}, dir.path());
        EXPECT_EQ(test.status, 2);
        EXPECT_EQ(test.out,
                  std::string("BAD.BIN: ") + bad.problem + "\ntested 3 members: 2 sound, 1 bad\n");

        // An older file of the bad member's name stays as it was.
        fs::create_directories(dir / "out");
        testsupport::WriteFile(dir / "out" / "BAD.BIN", testsupport::BytesOf("old"));
        qvarctest::Result extract = Qvarc({"extract", "-d", "out", "a.bin"}, dir.path());
        EXPECT_EQ(extract.status, 2);
        EXPECT_NE(extract.err.find(std::string("BAD.BIN: not extracted: ") + bad.problem),
                  std::string::npos)
            << extract.err;
        EXPECT_EQ(testsupport::ReadFile(dir / "out" / "GOOD1.TXT"), Good1);
        EXPECT_EQ(testsupport::ReadFile(dir / "out" / "GOOD2.EXE"), Good2);
        EXPECT_EQ(testsupport::ReadFile(dir / "out" / "BAD.BIN"), testsupport::BytesOf("old"));
        EXPECT_EQ(qvarctest::FilesUnder(dir / "out"),
                  (std::vector<std::string>{"BAD.BIN", "GOOD1.TXT", "GOOD2.EXE"}));
    }
}

// Damage that ends the walk over the archive: what lies in front of it is still listed, tested
// and extracted.
struct Cut {
    const char* what;
    std::function<Bytes()> build;
    size_t membersListed;
    std::string memberProblem;  // the report on the last member listed; empty: none
    std::string archiveProblem;
};

Bytes TwoMembers(size_t cutFromEnd, bool terminator = true) {
    Bytes a = writer::BuildArchive({qvarctest::MakeMember("GOOD1.TXT", Good1, true),
                                    qvarctest::MakeMember("SECOND.EXE", Good2, true)},
                                   terminator);
    a.resize(a.size() - cutFromEnd);
    return a;
}

Bytes WithNegativeSize(bool original) {
    writer::Member bad = qvarctest::MakeMember("NEG.DAT", Bytes(10, 1), false);
    (original ? bad.originalSize : bad.packedSize) = -5;
    return writer::BuildArchive({qvarctest::MakeMember("GOOD1.TXT", Good1, true), bad,
                                 qvarctest::MakeMember("BEHIND.TXT", Bytes(10, 2), false)});
}

TEST(Damage, CutsAndNegativeSizesKeepWhatLiesInFront) {
    const size_t headerOfSecond =
        writer::BuildArchive({qvarctest::MakeMember("GOOD1.TXT", Good1)}, false).size();
    const Cut cuts[] = {
        {"cut inside the last member's data", [] { return TwoMembers(14 + 1000); }, 2,
         "SECOND.EXE: truncated: the file ends 1000 bytes short of the member's data",
         "the file ends inside the data of its last member"},
        {"cut inside a header",
         [&] {
             Bytes a = TwoMembers(0);
             a.resize(headerOfSecond + 5);
             return a;
         },
         1, "", "the file ends inside a member header"},
        {"no terminator", [] { return TwoMembers(0, false); }, 2, "",
         "the archive ends without its terminator"},
        {"negative OriginalSize", [] { return WithNegativeSize(true); }, 2,
         "NEG.DAT: negative OriginalSize -5", "a member has a negative size"},
        {"negative PackedSize", [] { return WithNegativeSize(false); }, 2,
         "NEG.DAT: negative PackedSize -5", "a member has a negative size"},
    };
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.what);
        ScratchDir dir;
        testsupport::WriteFile(dir / "a.bin", cut.build());

        qvarctest::Result list = Qvarc({"list", "a.bin"}, dir.path());
        EXPECT_EQ(list.status, 2);
        // A heading of three lines, the members, and the rule and totals lines.
        EXPECT_EQ(qvarctest::Lines(list.out).size(), cut.membersListed + 5) << list.out;
        EXPECT_NE(list.err.find(cut.archiveProblem), std::string::npos) << list.err;

        qvarctest::Result test = Qvarc({"test", "a.bin"}, dir.path());
        EXPECT_EQ(test.status, 2);
        std::vector<std::string> lines = qvarctest::Lines(test.out);
        ASSERT_GE(lines.size(), 2u) << test.out;
        size_t bad = cut.memberProblem.empty() ? 0 : 1;
        EXPECT_EQ(lines.size(), 2 + bad) << test.out;
        if (bad) {
            EXPECT_EQ(lines[0], cut.memberProblem);
        }
        EXPECT_EQ(lines[bad].rfind("archive: " + cut.archiveProblem, 0), 0u) << lines[bad];
        EXPECT_EQ(lines.back(), "tested " + std::to_string(cut.membersListed) + " member" +
                                    (cut.membersListed == 1 ? "" : "s") + ": " +
                                    std::to_string(cut.membersListed - bad) + " sound, " +
                                    std::to_string(bad) + " bad; the archive is damaged");

        qvarctest::Result extract = Qvarc({"extract", "-q", "-d", "out", "a.bin"}, dir.path());
        EXPECT_EQ(extract.status, 2);
        EXPECT_EQ(testsupport::ReadFile(dir / "out" / "GOOD1.TXT"), Good1);
        std::vector<std::string> expected = {"GOOD1.TXT"};
        if (cut.memberProblem.empty() && cut.membersListed == 2) expected.push_back("SECOND.EXE");
        EXPECT_EQ(qvarctest::FilesUnder(dir / "out"), expected);
    }
}

TEST(Damage, NotAnArchiveIsOneClearLine) {
    ScratchDir dir;
    testsupport::WriteFile(dir / "text.txt", testsupport::BytesOf(std::string(9000, 'a')));
    testsupport::WriteFile(dir / "empty", {});
    for (const char* command : {"list", "test", "extract"}) {
        for (const char* file : {"text.txt", "empty"}) {
            qvarctest::Result r = Qvarc({command, file}, dir.path());
            EXPECT_EQ(r.status, 2) << command;
            EXPECT_EQ(r.out, "") << command;
            ASSERT_EQ(qvarctest::Lines(r.err).size(), 1u) << r.err;
            EXPECT_NE(r.err.find("not an archive of this kind"), std::string::npos) << r.err;
        }
    }
}

}  // namespace
