// SPDX-License-Identifier: MIT
// Names that would put a file outside the output folder are refused, each with a message, and
// nothing outside the folder is ever created or changed.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
    };
    for (const std::string& name : refused) {
        testsupport::WriteFile(dir / "in" / name, testsupport::BytesOf("x"));
        qvarctest::Result r = Qvarc({"pack", "-o", "a.qva", "in"}, dir.path());
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "a.qva")) << name;
        fs::remove(dir / "in" / name);
    }
    for (const std::string& path :
         {(dir / "in" / "ok.txt").string(), std::string("../x"), std::string("in/../../x")}) {
        qvarctest::Result r = Qvarc({"pack", "-o", "a.qva", path}, dir.path());
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_FALSE(fs::exists(dir / "a.qva")) << path;
    }
}

}  // namespace
