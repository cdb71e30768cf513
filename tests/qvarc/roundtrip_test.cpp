// SPDX-License-Identifier: MIT
// Pack, then list, test and extract: every file comes back with its bytes, name and date; and
// the independent fixtures list and extract to the manifest's names, sizes and SHA-256.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "qvarc/qvarc_run.h"
#include "support/test_support.h"
#include "tools/qvarc/names.h"
#include "tools/writer/corpus.h"
#include "tools/writer/writer.h"

namespace {

namespace fs = std::filesystem;
using qvarctest::Qvarc;
using testsupport::Bytes;
using testsupport::ScratchDir;

std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

void SetModificationTime(const fs::path& path, std::time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::time_t ModificationTime(const fs::path& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mtime;
}

// The members of the plain listing, by name: original size, packed size, method, date-time.
struct PlainLine {
    long long originalSize, packedSize;
    std::string method, dateTime, name;
};
std::vector<PlainLine> ParsePlainListing(const std::string& text) {
    // The member lines lie between the two rules under the heading.
    std::vector<PlainLine> out;
    int rules = 0;
    for (const std::string& line : qvarctest::Lines(text)) {
        if (line.rfind("----------", 0) == 0) {
            ++rules;
            continue;
        }
        if (rules != 1) continue;
        PlainLine p;
        p.originalSize = std::stoll(line.substr(0, 10));
        p.packedSize = std::stoll(line.substr(11, 10));
        p.method = line.substr(23, 10);
        p.method.erase(p.method.find_last_not_of(' ') + 1);
        p.dateTime = line.substr(35, 19);
        p.name = line.substr(57);
        out.push_back(p);
    }
    return out;
}

struct SourceFile {
    std::string path;    // relative, "/" separated, UTF-8
    std::string stored;  // shown name: UTF-8 with backslashes
    Bytes data;
    std::time_t mtime;
    bool compresses = true;  // false: compression would make it grow, so it is stored
};

class RoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(RoundTrip, PackedFilesComeBackWhole) {
    const bool stored = GetParam();
    ScratchDir dir;
    std::vector<SourceFile> files = {
        {"big.txt", "big.txt", writer::MakeCorpus(writer::Kind::Text, 70000, 7),
         LocalTime(1995, 6, 30, 13, 14, 16)},
        {"bin/tool.exe", "bin\\tool.exe", writer::MakeCorpus(writer::Kind::Executable, 40000, 3),
         LocalTime(1999, 12, 31, 23, 59, 58)},
        {"bin/deep/R\xC3\xA9sum\xC3\xA9.txt", "bin\\deep\\R\xC3\xA9sum\xC3\xA9.txt",
         testsupport::BytesOf("caf\xC3\xA9 au lait\n"), LocalTime(2004, 2, 29, 0, 0, 0), false},
        {"noise.bin", "noise.bin", writer::MakeCorpus(writer::Kind::Random, 30000, 5),
         LocalTime(1980, 1, 1, 0, 0, 0), false},
        {"empty.dat", "empty.dat", {}, LocalTime(2020, 5, 17, 8, 30, 2)},
    };
    for (const SourceFile& f : files) {
        fs::create_directories((dir / "src" / f.path).parent_path());
        testsupport::WriteFile(dir / "src" / f.path, f.data);
        SetModificationTime(dir / "src" / f.path, f.mtime);
    }

    std::vector<std::string> pack = {"pack", "-o", "a.qva"};
    if (stored) pack.push_back("--stored");
    for (const SourceFile& f : files) pack.push_back(f.path);
    qvarctest::Result packed = Qvarc(pack, dir / "src");
    ASSERT_EQ(packed.status, 0) << packed.err;

    // The listing names every file, in order, empty files last.
    qvarctest::Result json = Qvarc({"list", "--json", "src/a.qva"}, dir.path());
    ASSERT_EQ(json.status, 0) << json.err;
    std::vector<qvarctest::JsonMember> listed = qvarctest::ParseJsonListing(json.out);
    ASSERT_EQ(listed.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const SourceFile& f = files[i];
        const qvarctest::JsonMember& m = listed[i];
        EXPECT_EQ(m.name, f.stored);
        EXPECT_EQ(m.originalSize, static_cast<long long>(f.data.size()));
        EXPECT_EQ(static_cast<uint32_t>(m.dosDateTime),
                  testsupport::DosDateTimeOfFile(dir / "src" / f.path));
        if (stored || !f.compresses) {
            // Stored in blocks of at most 28668 bytes: 70000 bytes take three.
            EXPECT_EQ(m.method, "stored") << f.path;
            size_t blocks = (f.data.size() + writer::MaxStoredBlock - 1) / writer::MaxStoredBlock;
            EXPECT_EQ(m.packedSize, static_cast<long long>(f.data.size() + 2 * blocks));
        } else {
            EXPECT_EQ(m.method, "compressed") << f.path;
            if (!f.data.empty()) {
                EXPECT_LT(m.packedSize, m.originalSize) << f.path;
            }
        }
    }

    qvarctest::Result test = Qvarc({"test", "src/a.qva"}, dir.path());
    EXPECT_EQ(test.status, 0) << test.out;
    EXPECT_EQ(test.out, "tested 5 members: 5 sound, 0 bad\n");

    qvarctest::Result extract = Qvarc({"extract", "-d", "out", "src/a.qva"}, dir.path());
    ASSERT_EQ(extract.status, 0) << extract.err;
    for (const SourceFile& f : files) {
        fs::path back = dir / "out" / f.path;
        ASSERT_TRUE(fs::is_regular_file(back)) << back;
        EXPECT_EQ(testsupport::ReadFile(back), f.data) << f.path;
        EXPECT_EQ(ModificationTime(back), f.mtime) << f.path;
    }
    EXPECT_EQ(qvarctest::FilesUnder(dir / "out").size(), files.size());
}

INSTANTIATE_TEST_SUITE_P(StoredAndCompressed, RoundTrip, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Stored" : "Compressed"; });

// Names in a DOS or Windows code page: pack stores them in that page, list and extract read them
// through it (and through another page as other characters), globs match them, and a name the
// page cannot hold is refused with nothing written.
TEST(RoundTrip, NamesInTheGivenCodePage) {
    struct Case {
        const char* codepage;
        std::string folder, file;  // UTF-8
        std::string stored;        // the stored name's bytes
        const char* pattern;       // a glob in the same script, in the other case
    } cases[] = {
        {"866", "\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\xBC\xD0\xB8\xD1\x80.txt",
         "\x8F\xE0\xA8\\\xAC\xA8\xE0.txt", "\xD0\x9C\xD0\x98*"},  // При\мир.txt, МИ*
        {"437", "caf\xC3\xA9", "na\xC3\xAFve.txt", "caf\x82\\na\x8Bve.txt", "NA\xC3\x8F*"},
        {"932", "\xE8\xA1\xA8", "\xE3\x81\x82.txt", "\x95\x5C\\\x82\xA0.txt",
         "\xE3\x81\x82*"},                                                    // 表\あ.txt
        {"1250", "\xC5\xBD", "\xC4\x8D.txt", "\x8E\\\xE8.txt", "\xC4\x8C*"},  // Ž\č.txt, Č*
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codepage);
        ScratchDir dir;
        fs::create_directory(dir / c.folder);
        testsupport::WriteFile(dir / c.folder / c.file, testsupport::BytesOf("text"));
        const std::string utf8 = c.folder + "\\" + c.file;

        qvarctest::Result refused = Qvarc({"pack", "-q", "-o", "x.qva", c.folder}, dir.path());
        if (std::string(c.codepage) != "437") {  // é and ï are in Windows-1252 too
            EXPECT_EQ(refused.status, 1);
            EXPECT_NE(refused.err.find("Windows-1252"), std::string::npos) << refused.err;
            EXPECT_FALSE(fs::exists(dir / "x.qva"));
        }
        ASSERT_EQ(
            Qvarc({"pack", "-q", "--codepage", c.codepage, "-o", "a.qva", c.folder}, dir.path())
                .status,
            0);
        const Bytes image = testsupport::ReadFile(dir / "a.qva");
        const std::string bytes(image.begin(), image.end());
        EXPECT_NE(bytes.find(c.stored), std::string::npos) << "the name in the code page";

        qvarctest::Result listed = Qvarc({"list", "--codepage", c.codepage, "a.qva"}, dir.path());
        EXPECT_EQ(listed.status, 0);
        EXPECT_NE(listed.out.find(utf8), std::string::npos) << listed.out;
        qvarctest::Result other = Qvarc({"list", "a.qva"}, dir.path());
        EXPECT_EQ(other.out.find(utf8), std::string::npos) << other.out;
        qvarctest::Result json =
            Qvarc({"list", "--json", "--codepage", c.codepage, "a.qva"}, dir.path());
        EXPECT_NE(json.out.find("\"codepage\": " + std::string(c.codepage)), std::string::npos);

        qvarctest::Result out =
            Qvarc({"extract", "-q", "--codepage", c.codepage, "-d", "out", "a.qva", c.pattern},
                  dir.path());
        EXPECT_EQ(out.status, 0) << out.err;
        EXPECT_EQ(testsupport::ReadFile(dir / "out" / c.folder / c.file),
                  testsupport::BytesOf("text"));
    }
    ScratchDir dir;
    qvarctest::Result wrong = Qvarc({"list", "--codepage", "cp99999", "a.qva"}, dir.path());
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("--codepage takes a code page number or name"), std::string::npos)
        << wrong.err;
}

TEST(RoundTrip, ExtractingAgainReplacesOldAndReadOnlyFiles) {
    ScratchDir dir;
    testsupport::WriteFile(dir / "a.txt", testsupport::BytesOf("new content"));
    ASSERT_EQ(Qvarc({"pack", "-o", "a.qva", "a.txt"}, dir.path()).status, 0);
    fs::create_directories(dir / "out");
    testsupport::WriteFile(dir / "out" / "a.txt", testsupport::BytesOf("old, longer content"));
    fs::permissions(dir / "out" / "a.txt", fs::perms::owner_read);
    qvarctest::Result r = Qvarc({"extract", "-qf", "-d", "out", "a.qva"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testsupport::ReadFile(dir / "out" / "a.txt"), testsupport::BytesOf("new content"));
    EXPECT_EQ(qvarctest::FilesUnder(dir / "out"), std::vector<std::string>{"a.txt"});
}

TEST(Listing, JsonMatchesThePlainListing) {
    ScratchDir dir;
    std::vector<writer::Member> members = {
        qvarctest::MakeMember("DATA\\TABLE.DAT", Bytes(3000, 7), false, 0x1F9FBF7D),
        qvarctest::MakeMember(std::string("odd\x01name\x81\xE9.txt"), Bytes(100, 1), true,
                              writer::DosDateTime(2107, 12, 31, 23, 59, 58)),
        qvarctest::MakeMember("say \"hi\".txt", {}, true, 0),
    };
    testsupport::WriteFile(dir / "a.bin", writer::BuildArchive(members));
    qvarctest::Result plain = Qvarc({"list", "a.bin"}, dir.path());
    qvarctest::Result json = Qvarc({"list", "--json", "a.bin"}, dir.path());
    ASSERT_EQ(plain.status, 0);
    ASSERT_EQ(json.status, 0);
    std::vector<PlainLine> lines = ParsePlainListing(plain.out);
    std::vector<qvarctest::JsonMember> listed = qvarctest::ParseJsonListing(json.out);
    ASSERT_EQ(lines.size(), members.size());
    ASSERT_EQ(listed.size(), members.size());
    for (size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ(lines[i].originalSize, listed[i].originalSize);
        EXPECT_EQ(lines[i].packedSize, listed[i].packedSize);
        EXPECT_EQ(lines[i].method, listed[i].method);
        EXPECT_EQ(lines[i].dateTime, listed[i].dateTime);
        // The plain form escapes control characters; JSON carries them as code points.
        EXPECT_EQ(lines[i].name, qvarc::DisplayName(qvarc::Utf8FromStored(1252, members[i].name)));
        EXPECT_EQ(listed[i].name, qvarc::Utf8FromStored(1252, members[i].name));
    }
    EXPECT_EQ(lines[0].dateTime, "1995-12-31 23:59:58");
    EXPECT_EQ(lines[1].name, "odd\\x01name\\x81\xC3\xA9.txt");
    EXPECT_EQ(lines[1].dateTime, "2107-12-31 23:59:58");
    EXPECT_EQ(lines[2].dateTime, "1980-00-00 00:00:00");  // the fields as stored

    // Whatever a script's JSON reader is, it takes the output.
    if (std::system("python3 -c '' 2>/dev/null") == 0) {
        testsupport::WriteFile(dir / "listing.json", testsupport::BytesOf(json.out));
        std::string check =
            "python3 -m json.tool " + (dir / "listing.json").string() + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(check.c_str()), 0);
    }
}

TEST(Listing, EmptyArchiveIsAnEmptyArray) {
    ScratchDir dir;
    testsupport::WriteFile(dir / "a.bin", writer::BuildArchive({}));
    qvarctest::Result json = Qvarc({"list", "--json", "a.bin"}, dir.path());
    EXPECT_EQ(json.status, 0);
    EXPECT_TRUE(qvarctest::ParseJsonListing(json.out).empty());
    EXPECT_NE(Qvarc({"list", "a.bin"}, dir.path()).out.find("0 members"), std::string::npos);
}

TEST(Fixtures, ListAndExtractMatchTheManifest) {
    std::vector<testsupport::Fixture> fixtures = testsupport::LoadFixtureManifest();
    if (fixtures.empty()) GTEST_FAIL() << "fixtures missing (QV_FIXTURES)";
    for (const testsupport::Fixture& fixture : fixtures) {
        SCOPED_TRACE(fixture.file);
        fs::path file = testsupport::FixturesDir() / fixture.file;
        ScratchDir dir;
        qvarctest::Result json = Qvarc({"list", "--json", file.string()}, dir.path());
        ASSERT_EQ(json.status, 0) << json.err;
        std::vector<qvarctest::JsonMember> listed = qvarctest::ParseJsonListing(json.out);
        ASSERT_EQ(listed.size(), fixture.members.size());
        for (size_t i = 0; i < listed.size(); ++i) {
            const testsupport::FixtureMember& want = fixture.members[i];
            EXPECT_EQ(listed[i].name, qvarc::Utf8FromStored(1252, want.name));
            EXPECT_EQ(listed[i].flags, want.flags);
            EXPECT_EQ(static_cast<uint32_t>(listed[i].dosDateTime), want.dosDateTime);
            EXPECT_EQ(listed[i].originalSize, want.originalSize);
            EXPECT_EQ(listed[i].packedSize, want.packedSize);
        }
        qvarctest::Result test = Qvarc({"test", file.string()}, dir.path());
        EXPECT_EQ(test.status, 0) << test.out;

        qvarctest::Result extract =
            Qvarc({"extract", "-q", "-d", "out", file.string()}, dir.path());
        ASSERT_EQ(extract.status, 0) << extract.err;
        for (const testsupport::FixtureMember& want : fixture.members) {
            fs::path path = dir / "out";
            for (const std::string& part : qvarc::SplitStoredName(want.name)) {
                path /= qvarc::Utf8FromStored(1252, part);
            }
            ASSERT_TRUE(fs::exists(path)) << path;
            EXPECT_EQ(testsupport::Sha256Hex(testsupport::ReadFile(path)), want.sha256) << path;
            EXPECT_EQ(testsupport::DosDateTimeOfFile(path), want.dosDateTime) << path;
        }
    }
}

// Globs by default; --launcher-rules for the launcher's own rule (where a pattern without "."
// takes every member).
TEST(Fixtures, PatternsPickMembers) {
    fs::path file = testsupport::FixturesDir() / "installer-compressed.exe";
    if (!fs::exists(file)) GTEST_FAIL() << "fixtures missing (QV_FIXTURES)";
    struct Case {
        std::vector<std::string> patterns;
        std::vector<std::string> files;
    } cases[] = {
        {{"_QVSETUP.EXE"}, {"SETUP/_QVSETUP.EXE", "_qvsetup.exe"}},
        {{"setup\\_qvsetup.exe"}, {"SETUP/_QVSETUP.EXE"}},
        {{"*.TXT"}, {"README.TXT"}},
        {{"readme.*", "_qvsetup.exe"}, {"README.TXT", "SETUP/_QVSETUP.EXE", "_qvsetup.exe"}},
        {{"--launcher-rules", "readme"}, {"README.TXT", "SETUP/_QVSETUP.EXE", "_qvsetup.exe"}},
        {{"--launcher-rules", "*.TXT"}, {"README.TXT"}},
        {{"READ*.TXT"}, {"README.TXT"}},
        {{"setup"}, {"SETUP/_QVSETUP.EXE"}},
        {{"*", "-x", "setup/"}, {"README.TXT", "_qvsetup.exe"}},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        std::vector<std::string> args = {"extract", "-q", "-d", "out", file.string()};
        args.insert(args.end(), c.patterns.begin(), c.patterns.end());
        qvarctest::Result r = Qvarc(args, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(qvarctest::FilesUnder(dir / "out"), c.files) << c.patterns.front();
    }
}

}  // namespace

namespace {

// The launcher's lookup stops at an empty member and meets only the first of two equal headers;
// extraction still gives every member its own bytes.
TEST(RoundTrip, MembersTheLookupCannotReachAreExtractedToo) {
    ScratchDir dir;
    const uint32_t when = writer::DosDateTime(1994, 3, 1, 10, 20, 30);
    const Bytes big = writer::MakeCorpus(writer::Kind::Text, 40000, 4);
    testsupport::WriteFile(
        dir / "a.bin",
        writer::BuildArchive({
            qvarctest::MakeMember("FIRST.TXT", testsupport::BytesOf("first"), true, when),
            qvarctest::MakeMember("EMPTY.TXT", {}, true, when),
            qvarctest::MakeMember("sub\\BEHIND.TXT", big, true, when),
            qvarctest::MakeMember("DUP.TXT", testsupport::BytesOf("xyz"), false, when),
            qvarctest::MakeMember("DUP.TXT", testsupport::BytesOf("abc"), false, when),
        }));
    EXPECT_EQ(Qvarc({"test", "a.bin"}, dir.path()).status, 0);
    qvarctest::Result r = Qvarc({"extract", "-q", "-d", "out", "a.bin"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The second member of one name is not lost: it gets a numbered name, and both are named.
    EXPECT_EQ(qvarctest::FilesUnder(dir / "out"),
              (std::vector<std::string>{"DUP (2).TXT", "DUP.TXT", "EMPTY.TXT", "FIRST.TXT",
                                        "sub/BEHIND.TXT"}));
    EXPECT_NE(r.err.find("DUP.TXT and DUP.TXT land on one name"), std::string::npos) << r.err;
    EXPECT_EQ(testsupport::ReadFile(dir / "out" / "DUP (2).TXT"), testsupport::BytesOf("abc"));
    EXPECT_EQ(testsupport::ReadFile(dir / "out" / "EMPTY.TXT"), Bytes{});
    EXPECT_EQ(testsupport::ReadFile(dir / "out" / "sub" / "BEHIND.TXT"), big);
    EXPECT_EQ(testsupport::ReadFile(dir / "out" / "DUP.TXT"), testsupport::BytesOf("xyz"));
    for (const char* name : {"EMPTY.TXT", "sub/BEHIND.TXT", "DUP.TXT"}) {
        EXPECT_EQ(testsupport::DosDateTimeOfFile(dir / "out" / name), when) << name;
    }
}

}  // namespace

namespace {

// A member whose data lies behind 2^31: reached with 64-bit file positions. The member in front
// claims almost 2 GiB of data, which stays a hole in a sparse file.
TEST(RoundTrip, AMemberBehindTwoGiBIsExtracted) {
    ScratchDir dir;
    const Bytes tail = testsupport::BytesOf("behind the 2 GiB line\n");
    writer::Member hole = qvarctest::MakeMember("HOLE.BIN", {}, false);
    hole.blocks = writer::Blocks{};
    hole.originalSize = hole.packedSize = 0x7FFFFFFF;
    Bytes front = writer::BuildArchive({hole}, false);
    Bytes back = writer::BuildArchive({qvarctest::MakeMember("TAIL.TXT", tail, false)});
    back.erase(back.begin(), back.begin() + 2);  // its signature: the archive has one already
    {
        std::FILE* f = std::fopen((dir / "big.qva").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(front.data(), 1, front.size(), f), front.size());
        ASSERT_EQ(fseeko(f, static_cast<off_t>(front.size()) + 0x7FFFFFFF, SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(back.data(), 1, back.size(), f), back.size());
        ASSERT_EQ(std::fclose(f), 0);
    }
    qvarctest::Result json = Qvarc({"list", "--json", "big.qva"}, dir.path());
    ASSERT_EQ(json.status, 0) << json.err;
    std::vector<qvarctest::JsonMember> listed = qvarctest::ParseJsonListing(json.out);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_GT(listed[1].offset, 0x7FFFFFFFLL);
    qvarctest::Result r = Qvarc({"extract", "-q", "-d", "out", "big.qva", "TAIL.TXT"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testsupport::ReadFile(dir / "out" / "TAIL.TXT"), tail);
}

}  // namespace

namespace {

// Two runs into one folder at once, over older files: both end well, and every name holds the
// whole member, never nothing.
TEST(RoundTrip, TwoRunsIntoOneFolderLoseNothing) {
    ScratchDir dir;
    std::vector<writer::Member> members;
    for (int i = 0; i < 300; ++i) {
        members.push_back(qvarctest::MakeMember(
            "d" + std::to_string(i % 5) + "\\f" + std::to_string(i) + ".txt",
            writer::MakeCorpus(writer::Kind::Text, 2000 + i, static_cast<uint32_t>(i))));
    }
    testsupport::WriteFile(dir / "a.qva", writer::BuildArchive(members));
    for (int i = 0; i < 5; ++i) {
        fs::create_directories(dir / "out" / ("d" + std::to_string(i)));
        testsupport::WriteFile(
            dir / "out" / ("d" + std::to_string(i)) / ("f" + std::to_string(i) + ".txt"),
            testsupport::BytesOf("old"));
    }
    qvarctest::Result first, second;
    std::thread one([&] { first = Qvarc({"extract", "-qf", "-d", "out", "a.qva"}, dir.path()); });
    std::thread two([&] { second = Qvarc({"extract", "-qf", "-d", "out", "a.qva"}, dir.path()); });
    one.join();
    two.join();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 0) << second.err;
    for (int i = 0; i < 300; ++i) {
        const fs::path file =
            dir / "out" / ("d" + std::to_string(i % 5)) / ("f" + std::to_string(i) + ".txt");
        EXPECT_EQ(testsupport::ReadFile(file), members[static_cast<size_t>(i)].data) << file;
    }
    EXPECT_EQ(qvarctest::FilesUnder(dir / "out").size(), 300u);  // nothing left beside them
}

}  // namespace

// pack compresses a member's blocks on -j threads, each block from the bytes before it: the
// archive is the same byte for byte whatever the number, and extracts whole.
TEST(RoundTrip, PackIsTheSameWhateverTheJobs) {
    ScratchDir dir;
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"exe.bin", writer::MakeCorpus(writer::Kind::Executable, 40 * 16384 + 5, 11)},
        {"text.txt", writer::MakeCorpus(writer::Kind::Text, 9 * 16384 + 1, 12)},
        {"small.txt", testsupport::BytesOf("a few bytes\n")},
        {"noise.bin", writer::MakeCorpus(writer::Kind::Random, 70000, 13)},
    };
    fs::create_directories(dir / "src");
    for (const auto& [name, data] : files) testsupport::WriteFile(dir / "src" / name, data);
    Bytes first;
    for (const char* jobs : {"1", "2", "3", "16"}) {
        SCOPED_TRACE(jobs);
        const std::string out = std::string("a") + jobs + ".qva";
        std::vector<std::string> pack = {"pack", "-q", "-j", jobs, "-o", "../" + out};
        for (const auto& f : files) pack.push_back(f.first);
        const qvarctest::Result packed = Qvarc(pack, dir / "src");
        ASSERT_EQ(packed.status, 0) << packed.err;
        const Bytes archive = testsupport::ReadFile(dir / out);
        if (first.empty()) first = archive;
        EXPECT_TRUE(archive == first);
    }
    const qvarctest::Result extracted =
        Qvarc({"extract", "-q", "-d", "out", "a16.qva"}, dir.path());
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    for (const auto& [name, data] : files) {
        EXPECT_TRUE(testsupport::ReadFile(dir / "out" / name) == data) << name;
    }
    for (const char* bad : {"0", "x", "-1", "257", ""}) {
        const qvarctest::Result r =
            Qvarc({"pack", "-j", bad, "-o", "b.qva", "exe.bin"}, dir / "src");
        EXPECT_EQ(r.status, 1) << bad;  // a usage error
        EXPECT_NE(r.err.find("--jobs takes a number"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "src" / "b.qva"));
    }
}
