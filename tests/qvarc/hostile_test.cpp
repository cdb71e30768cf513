// SPDX-License-Identifier: MIT
// Names that would put a file outside the output folder are refused, each with a message, and
// nothing outside the folder is ever created or changed.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quorvane/quorvane.h"
#include "qvarc/qvarc_run.h"
#include "support/test_support.h"
#include "tools/qvarc/names.h"
#include "tools/writer/writer.h"

namespace {

namespace fs = std::filesystem;
using qvarctest::Qvarc;
using testsupport::Bytes;
using testsupport::ScratchDir;

const std::string HostileNames[] = {
    "..\\evil1.txt",
    "\\evil2.txt",
    "/evil3.txt",
    "C:\\evil4.txt",
    "c:evil5.txt",
    "sub\\..\\..\\evil6.txt",
    "..",
    "sub\\\\evil7.txt",
    ".\\evil8.txt",
    "sub\\.\\evil9.txt",
    "sub\\",
    "../evil10.txt",
    "sub\\../../evil11.txt",
    "sub/evil12.txt",
    "evil:13.txt",
    std::string("ok\0\\..\\evil14.txt", 18),
    std::string("\0\\evil15.txt", 12),
};

TEST(Hostile, NamesLeavingTheFolderAreRefusedAndTheRestGoesOn) {
    ScratchDir dir;
    std::vector<writer::Member> members;
    members.push_back(qvarctest::MakeMember("FIRST.TXT", testsupport::BytesOf("first")));
    for (const std::string& name : HostileNames) {
        members.push_back(qvarctest::MakeMember(name, testsupport::BytesOf("evil " + name)));
    }
    members.push_back(qvarctest::MakeMember("sub\\LAST.TXT", testsupport::BytesOf("last")));
    // The launcher's temporary name is a name like any other here: extraction writes through
    // new files of random names.
    members.push_back(qvarctest::MakeMember("$qvsetup.tmp", testsupport::BytesOf("t")));
    members.push_back(qvarctest::MakeMember("SUB\\$QVSETUP.TMP", testsupport::BytesOf("T")));
    testsupport::WriteFile(dir / "evil.bin", writer::BuildArchive(members));
    // The folder to extract into lies two levels down, so that ".." of both levels is visible.
    fs::create_directories(dir / "outer" / "out");
    const std::vector<std::string> before = qvarctest::FilesUnder(dir.path());

    qvarctest::Result r = Qvarc({"extract", "-d", "outer/out", "evil.bin"}, dir.path());
    EXPECT_EQ(r.status, 2);
    for (const std::string& name : HostileNames) {
        EXPECT_NE(r.err.find(qvarc::DisplayName(name) + ": refused: "), std::string::npos)
            << qvarc::DisplayName(name) << "\n"
            << r.err;
    }
    EXPECT_EQ(qvarctest::Lines(r.err).size(), std::size(HostileNames)) << r.err;
    EXPECT_EQ(testsupport::ReadFile(dir / "outer" / "out" / "FIRST.TXT"),
              testsupport::BytesOf("first"));
    EXPECT_EQ(testsupport::ReadFile(dir / "outer" / "out" / "sub" / "LAST.TXT"),
              testsupport::BytesOf("last"));

    std::vector<std::string> after = qvarctest::FilesUnder(dir.path());
    std::vector<std::string> expected = before;
    expected.push_back("outer/out/FIRST.TXT");
    expected.push_back("outer/out/sub/LAST.TXT");
    expected.push_back("outer/out/$qvsetup.tmp");
    expected.push_back("outer/out/SUB/$QVSETUP.TMP");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(after, expected);
}

TEST(Hostile, SymbolicLinksInTheFolderLeadNowhere) {
    ScratchDir dir;
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "out");
    testsupport::WriteFile(dir / "outside" / "victim.txt", testsupport::BytesOf("keep"));
    fs::permissions(dir / "outside" / "victim.txt", fs::perms::owner_read);
    fs::create_directory_symlink(dir / "outside", dir / "out" / "link");
    fs::create_symlink(dir / "outside" / "victim.txt", dir / "out" / "victim.txt");
    testsupport::WriteFile(dir / "evil.bin",
                           writer::BuildArchive({
                               qvarctest::MakeMember("link\\new.txt", testsupport::BytesOf("x")),
                               qvarctest::MakeMember("LINK\\NEW.TXT", testsupport::BytesOf("x")),
                               qvarctest::MakeMember("victim.txt", testsupport::BytesOf("x")),
                               qvarctest::MakeMember("VICTIM.TXT", testsupport::BytesOf("x")),
                               qvarctest::MakeMember("fine.txt", testsupport::BytesOf("ok")),
                           }));
    qvarctest::Result r = Qvarc({"extract", "-q", "-d", "out", "evil.bin"}, dir.path());
    EXPECT_EQ(r.status, 2);
    // The link as a folder and the link under its own name are refused; the case twins behind
    // them get numbered names of their own ("LINK" becomes a real folder, "VICTIM (2).TXT" a
    // file beside the link), each reported.
    EXPECT_EQ(qvarctest::Lines(r.err).size(), 4u) << r.err;
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "VICTIM (2).TXT"));
    EXPECT_NE(r.err.find("link\\new.txt: not extracted: a symbolic link is in the way: link"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("victim.txt: not extracted: a symbolic link is in the way: victim.txt"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "out" / "link"));
    EXPECT_TRUE(fs::is_symlink(dir / "out" / "victim.txt"));
    EXPECT_EQ(qvarctest::FilesUnder(dir / "outside"), std::vector<std::string>{"victim.txt"});
    EXPECT_EQ(testsupport::ReadFile(dir / "outside" / "victim.txt"), testsupport::BytesOf("keep"));
    struct stat info {};
    ASSERT_EQ(stat((dir / "outside" / "victim.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0400u);  // not even its permissions change
    EXPECT_EQ(testsupport::ReadFile(dir / "out" / "fine.txt"), testsupport::BytesOf("ok"));
}

TEST(Hostile, PackRefusesNamesItCannotStoreFaithfully) {
    ScratchDir dir;
    fs::create_directories(dir / "in");
    testsupport::WriteFile(dir / "in" / "ok.txt", testsupport::BytesOf("ok"));
    const std::string refused[] = {
        "\xE6\x97\xA5\xE6\x9C\xAC.txt",  // no Windows-1252 for it
        "back\\slash.txt",
        "co:lon.txt",
        "tab\there.txt",
        "aux.c",  // a DOS device name, which no Windows extraction can write
        "Com1.log",
    };
    for (const std::string& name : refused) {
        testsupport::WriteFile(dir / "in" / name, testsupport::BytesOf("x"));
        qvarctest::Result r = Qvarc({"pack", "-o", "a.qva", "in"}, dir.path());
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "a.qva")) << name;
        // --keep-going skips it by name and writes the rest.
        r = Qvarc({"pack", "-q", "--keep-going", "-o", "a.qva", "in"}, dir.path());
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_NE(r.err.find(": skipped: "), std::string::npos) << r.err;
        std::vector<std::string> names;
        for (const auto& m :
             qvarctest::ParseJsonListing(Qvarc({"list", "--json", "a.qva"}, dir.path()).out))
            names.push_back(m.name);
        EXPECT_EQ(names, std::vector<std::string>{"in\\ok.txt"}) << name;
        fs::remove(dir / "a.qva");
        fs::remove(dir / "in" / name);
    }
    for (const std::string& path :
         {(dir / "in" / "ok.txt").string(), std::string("../x"), std::string("in/../../x")}) {
        qvarctest::Result r = Qvarc({"pack", "-o", "a.qva", path}, dir.path());
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_FALSE(fs::exists(dir / "a.qva")) << path;
    }
}

// Each unsafe name is refused with its own reason, DOS device names among them (in any case,
// with or without an extension, as a folder too), and names that only look like one go through.
TEST(Hostile, EachUnsafeNameIsRefusedWithItsReason) {
    const std::pair<std::string, std::string> refused[] = {
        {"\\abs.txt", "the name is an absolute path"},
        {"C:\\drive.txt", "the name starts with a drive letter"},
        {"..\\up.txt", "the name has a \"..\" part"},
        {"a\\\\empty.txt", "the name has an empty part"},
        {"a\\.\\dot.txt", "the name has a \".\" part"},
        {"co:lon.txt", "the name holds a \":\""},
        {"CON", "device name"},
        {"con.txt", "device name"},
        {"Nul.tar.gz", "device name"},
        {"aux", "device name"},
        {"PRN.", "device name"},
        {"COM1", "device name"},
        {"com9.log", "device name"},
        {"LPT1.TXT", "device name"},
        {"lpt9", "device name"},
        {"LPT0.TXT", "device name"},
        {"conout$", "device name"},
        {"CON .TXT", "device name"},         // blanks before the extension do not count
        {"SUB\\NUL\\x.txt", "device name"},  // nor can a folder be one
        {"COM\xB9.TXT", "device name"},      // COM and a superscript 1 (Windows-1252 B9)
    };
    const std::string accepted[] = {"CONSOLE.TXT", "COM10",          "LPT10.TXT", "COM.TXT",
                                    "NULL",        "XCON.TXT",       "AUXX",      "PRN2",
                                    "A.CON",       "SUB\\CONX\\AUX1"};
    ScratchDir dir;
    std::vector<writer::Member> members;
    for (const auto& [name, why] : refused)
        members.push_back(qvarctest::MakeMember(name, testsupport::BytesOf("no")));
    for (const std::string& name : accepted)
        members.push_back(qvarctest::MakeMember(name, testsupport::BytesOf("yes")));
    testsupport::WriteFile(dir / "a.bin", writer::BuildArchive(members));

    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"-j"}, {"-L"}, {"-j", "-L"}}) {
        fs::remove_all(dir / "out");
        std::vector<std::string> args = {"extract", "-q", "-d", "out"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("a.bin");
        qvarctest::Result r = Qvarc(args, dir.path());
        const std::string label = options.empty() ? "" : options.front() + options.back();
        EXPECT_EQ(r.status, 2) << label;
        for (const auto& [name, why] : refused) {
            const std::string line =
                "qvarc: " + qvarc::DisplayName(qvarc::Utf8FromStored(1252, name)) + ": refused: ";
            const size_t at = r.err.find(line);
            ASSERT_NE(at, std::string::npos) << label << " " << name << "\n" << r.err;
            const std::string reason =
                r.err.substr(at + line.size(), r.err.find('\n', at) - at - line.size());
            EXPECT_NE(reason.find(why), std::string::npos)
                << label << " " << name << ": " << reason;
            EXPECT_EQ(reason.find("not safe"), std::string::npos) << reason;
        }
        EXPECT_EQ(qvarctest::Lines(r.err).size(), std::size(refused)) << label << r.err;
        EXPECT_EQ(qvarctest::FilesUnder(dir / "out").size(), std::size(accepted)) << label;
    }
    // The library says the same of each name, and marks those members unsafe.
    qv_archive* archive = nullptr;
    const Bytes image = testsupport::ReadFile(dir / "a.bin");
    ASSERT_EQ(qv_open_memory(image.data(), image.size(), nullptr, &archive), QV_OK);
    for (size_t i = 0; i < qv_archive_member_count(archive); ++i) {
        qv_member m;
        ASSERT_EQ(qv_archive_member(archive, i, &m), QV_OK);
        const char* why = qv_unsafe_name_reason(m.name_utf8, m.name_utf8_size);
        EXPECT_EQ(why != nullptr, i < std::size(refused)) << m.name_utf8;
        EXPECT_EQ((m.status & QV_MEMBER_SAFE_NAME) == 0, i < std::size(refused)) << m.name_utf8;
        if (i < std::size(refused) && why != nullptr) {
            EXPECT_NE(std::string(why).find(refused[i].second), std::string::npos) << why;
        }
    }
    qv_archive_close(archive);
}

// Members that land on one name: the notice names the earlier member and the name it was
// written as, which is not always its own.
TEST(Hostile, TheCollisionNoticeNamesThePairAndTheirNames) {
    ScratchDir dir;
    testsupport::WriteFile(dir / "a.bin",
                           writer::BuildArchive({
                               qvarctest::MakeMember("A.TXT", testsupport::BytesOf("1")),
                               qvarctest::MakeMember("a.txt", testsupport::BytesOf("2")),
                               qvarctest::MakeMember("A (2).TXT", testsupport::BytesOf("3")),
                               qvarctest::MakeMember("SUB\\A.TXT", testsupport::BytesOf("4")),
                           }));
    qvarctest::Result r = Qvarc({"extract", "-q", "-j", "-d", "out", "a.bin"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = qvarctest::Lines(r.err);
    ASSERT_EQ(lines.size(), 3u) << r.err;
    EXPECT_EQ(lines[0],
              "qvarc: A.TXT and a.txt land on one name: the first was written as A.TXT, the "
              "second is written as a (2).txt");
    EXPECT_EQ(lines[1],
              "qvarc: a.txt and A (2).TXT land on one name: the first was written as a (2).txt, "
              "the second is written as A (2) (2).TXT");
    EXPECT_EQ(lines[2],
              "qvarc: A.TXT and SUB\\A.TXT land on one name: the first was written as A.TXT, the "
              "second is written as A (3).TXT");
    EXPECT_EQ(qvarctest::FilesUnder(dir / "out"),
              (std::vector<std::string>{"A (2) (2).TXT", "A (3).TXT", "A.TXT", "a (2).txt"}));
}

// ESC, BEL, CR and tab in names never reach the terminal raw: every message of extract writes
// them as \xNN, as list does: the lines of extracted and kept files, the collision notice, the
// question before a file is replaced, refusals, damage, what stands in a member's way, patterns
// that select nothing and -p's errors.
TEST(Hostile, TerminalControlsInNamesAreEscapedInEveryMessage) {
    const std::string evil = "\x1B]0;owned\x07\x1B[2J\rX\tY";
    const std::string shown = "\\x1B]0;owned\\x07\\x1B[2J\\x0DX\\x09Y";
    auto raw = [](std::string text) {
        // The progress line's own erase to the end of the line is no name's.
        for (size_t at; (at = text.find("\x1B[K")) != std::string::npos;) text.erase(at, 3);
        return text.find_first_of(std::string("\x1B\x07\t", 3)) != std::string::npos;
    };
    ScratchDir dir;
    writer::Member damaged = qvarctest::MakeMember("BAD" + evil, testsupport::BytesOf("x"), false);
    damaged.blocks = writer::Blocks{testsupport::Bytes(100, 1)};
    damaged.originalSize = 110;
    testsupport::WriteFile(dir / "a.bin",
                           writer::BuildArchive({
                               qvarctest::MakeMember(evil + ".TXT", testsupport::BytesOf("1")),
                               qvarctest::MakeMember(evil + ".txt", testsupport::BytesOf("2")),
                               qvarctest::MakeMember("..\\" + evil, testsupport::BytesOf("3")),
                               qvarctest::MakeMember("DIR" + evil, testsupport::BytesOf("4")),
                               damaged,
                           }));
    fs::create_directories(dir / "out" / ("DIR" + evil));  // a folder in the member's way

    qvarctest::Result first =
        Qvarc({"extract", "-d", "out", "a.bin", "*", "NONE" + evil}, dir.path());
    EXPECT_EQ(first.status, 2) << first.err;
    EXPECT_FALSE(raw(first.out)) << first.out;
    EXPECT_FALSE(raw(first.err)) << first.err;
    EXPECT_EQ(first.out.find('\r'), std::string::npos);
    EXPECT_EQ(first.err.find('\r'), std::string::npos);
    for (const std::string& said : {
             "  extracted: " + shown + ".TXT\n",
             "  extracted: " + shown + " (2).txt\n",
         })
        EXPECT_NE(first.out.find(said), std::string::npos) << said << "\n" << first.out;
    for (const std::string& said : {
             "qvarc: " + shown + ".TXT and " + shown +
                 ".txt land on one name: the first was "
                 "written as " +
                 shown + ".TXT, the second is written as " + shown + " (2).txt\n",
             "qvarc: ..\\" + shown + ": refused: the name has a \"..\" part\n",
             "qvarc: DIR" + shown + ": not extracted: a folder is in the way: DIR" + shown + "\n",
             "qvarc: BAD" + shown + ": not extracted: ",
             "qvarc: NONE" + shown + ": no member matches\n",
         })
        EXPECT_NE(first.err.find(said), std::string::npos) << said << "\n" << first.err;

    // Kept, by -n.
    qvarctest::Result kept = Qvarc({"extract", "-n", "-d", "out", "a.bin"}, dir.path());
    EXPECT_FALSE(raw(kept.out) || raw(kept.err) || kept.out.find('\r') != std::string::npos ||
                 kept.err.find('\r') != std::string::npos)
        << kept.out << kept.err;
    EXPECT_NE(kept.out.find("  kept existing: " + shown + ".TXT\n"), std::string::npos) << kept.out;

    // Asked, on a terminal (whose own line ends are CR LF, and whose progress bar starts with a
    // CR: what matters is that the name's CR and the rest come escaped).
    qvarctest::Result asked = qvarctest::QvarcOnTerminal({"extract", "-d", "out", "a.bin", "*.txt"},
                                                         dir.path(), "n\nn\n");
    EXPECT_FALSE(raw(asked.out)) << asked.out;
    EXPECT_NE(asked.out.find("replace " + shown + ".TXT? [y]es, [n]o, [A]ll, [N]one"),
              std::string::npos)
        << asked.out;
    EXPECT_EQ(asked.out.find("[2J\rX"), std::string::npos);

    // An archive's own path and a pattern in the errors about them.
    testsupport::WriteFile(dir / ("NOT" + evil), testsupport::BytesOf("no archive"));
    qvarctest::Result notArchive = Qvarc({"extract", "-d", "out", "NOT" + evil}, dir.path());
    EXPECT_EQ(notArchive.status, 2);
    EXPECT_FALSE(raw(notArchive.err) || notArchive.err.find('\r') != std::string::npos)
        << notArchive.err;
    EXPECT_NE(notArchive.err.find("qvarc: NOT" + shown + ": not an archive"), std::string::npos)
        << notArchive.err;
    qvarctest::Result badPattern = Qvarc(
        {"extract", "--launcher-rules", "-d", "out", "a.bin", evil + "\xE6\x97\xA5"}, dir.path());
    EXPECT_EQ(badPattern.status, 1);
    EXPECT_FALSE(raw(badPattern.err) || badPattern.err.find('\r') != std::string::npos)
        << badPattern.err;
    EXPECT_NE(badPattern.err.find("pattern '" + shown + "\xE6\x97\xA5' cannot be written"),
              std::string::npos)
        << badPattern.err;

    // -p: the damaged member's error.
    qvarctest::Result piped = Qvarc({"extract", "-p", "a.bin", "BAD*"}, dir.path());
    EXPECT_EQ(piped.status, 2);
    EXPECT_FALSE(raw(piped.err) || piped.err.find('\r') != std::string::npos) << piped.err;
    EXPECT_NE(piped.err.find("qvarc: BAD" + shown + ": "), std::string::npos) << piped.err;
}

}  // namespace
