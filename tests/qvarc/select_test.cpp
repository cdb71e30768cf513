// SPDX-License-Identifier: MIT
// Which members extract takes, and where they land: globs, folders, excludes, the launcher's
// rule, case; names that clash after -L and -j, -n, -f, the question on a terminal, pipes.
#include <gtest/gtest.h>

#include "quorvane/quorvane.h"
#include "qvarc/qvarc_run.h"
#include "support/test_support.h"
#include "tools/qvarc/patterns.h"
#include "tools/writer/writer.h"

namespace {

namespace fs = std::filesystem;
using qvarctest::Qvarc;
using testsupport::ScratchDir;

TEST(Patterns, SelectFromAFixedMemberList) {
    const std::vector<std::string> members = {
        "README.TXT",   "Docs\\Guide.txt", "DOCS\\SUB\\A.DOC",     "setup\\_qvsetup.exe",
        "_qvsetup.exe", "x[1].txt",        "\xC3\xA9t\xC3\xA9.txt"};
    struct Case {
        std::vector<std::string> include, exclude;
        bool launcher;
        std::string picked;  // the indexes of `members` taken
        std::string unused;  // includes that selected nothing
    } cases[] = {
        {{"READ*.TXT"}, {}, false, "0", ""},
        {{"readme.txt"}, {}, false, "0", ""},
        {{"README"}, {}, false, "", "0"},  // a glob without "." is no wildcard
        {{"*.txt"}, {}, false, "0156", ""},
        {{"?????E.TXT"}, {}, false, "0", ""},
        {{"docs"}, {}, false, "12", ""},  // a folder selects all below it
        {{"docs/"}, {}, false, "12", ""},
        {{"DOCS/SUB"}, {}, false, "2", ""},
        {{"docs\\*.txt"}, {}, false, "1", ""},
        {{"guide.txt"}, {}, false, "1", ""},   // no folder part: the file-name part
        {{"sub\\a.doc"}, {}, false, "", "0"},  // a folder part: the whole path
        {{"*"}, {"docs"}, false, "03456", ""},
        {{}, {"*.exe", "*.doc"}, false, "0156", ""},
        {{"[rx]*"}, {}, false, "05", ""},
        {{"[!r_]*.txt"}, {}, false, "156", ""},
        {{"x[[]1].txt"}, {}, false, "5", ""},
        {{"\xC3\x89T\xC3\x89.TXT"}, {}, false, "6", ""},  // case folds beyond ASCII
        {{"NOPE", "*.exe"}, {}, false, "34", "0"},
        {{"README"}, {}, true, "0123456", ""},  // the launcher's rule: no "." takes all
        {{"_QVSETUP.EXE"}, {}, true, "34", ""},
        {{"read*.txt"}, {}, true, "", "0"},  // no glob in the launcher's rule
    };
    for (const Case& c : cases) {
        qvarc::MemberFilter filter(c.include, c.exclude, c.launcher);
        ASSERT_EQ(filter.Problem(), "");
        std::vector<bool> used(c.include.size(), false);
        std::string picked, unused;
        for (size_t i = 0; i < members.size(); ++i) {
            // The fixed list's stored bytes are their UTF-8 names but for the last.
            std::string stored = i == 6 ? std::string("\xE9t\xE9.txt") : members[i];
            if (filter.Takes(stored, members[i], used)) picked += std::to_string(i);
        }
        for (size_t p = 0; p < used.size(); ++p)
            if (!used[p]) unused += std::to_string(p);
        const std::string label =
            (c.include.empty() ? "" : c.include.front()) + (c.launcher ? " (launcher rules)" : "");
        EXPECT_EQ(picked, c.picked) << label;
        EXPECT_EQ(unused, c.unused) << label;
    }
}

class Clashes : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::WriteFile(
            dir / "a.bin", writer::BuildArchive({
                               qvarctest::MakeMember("READ.ME", testsupport::BytesOf("one")),
                               qvarctest::MakeMember("read.me", testsupport::BytesOf("two")),
                               qvarctest::MakeMember("SUB\\Read.Me", testsupport::BytesOf("three")),
                               qvarctest::MakeMember("SUB\\NOTES", testsupport::BytesOf("four")),
                           }));
    }
    std::string Read(const std::string& name) {
        auto bytes = testsupport::ReadFile(dir / "out" / name);
        return {bytes.begin(), bytes.end()};
    }
    ScratchDir dir;
};

TEST_F(Clashes, NoMemberIsLostToAnother) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> files;  // name=content
        size_t reports;
    } cases[] = {
        {{}, {"READ.ME=one", "SUB/NOTES=four", "SUB/Read.Me=three", "read (2).me=two"}, 1},
        {{"-L"}, {"read (2).me=two", "read.me=one", "sub/notes=four", "sub/read.me=three"}, 1},
        {{"-j"}, {"NOTES=four", "READ.ME=one", "Read (3).Me=three", "read (2).me=two"}, 2},
        {{"-j", "-L"}, {"notes=four", "read (2).me=two", "read (3).me=three", "read.me=one"}, 2},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir / "out");
        std::vector<std::string> args = {"extract", "-q", "-d", "out"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("a.bin");
        qvarctest::Result r = Qvarc(args, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> found;
        for (const std::string& f : qvarctest::FilesUnder(dir / "out"))
            found.push_back(f + "=" + Read(f));
        EXPECT_EQ(found, c.files) << (c.options.empty() ? "" : c.options.front());
        EXPECT_EQ(qvarctest::Lines(r.err).size(), c.reports) << r.err;
        EXPECT_NE(r.err.find("land on one name"), std::string::npos) << r.err;
    }
}

TEST_F(Clashes, ExistingFilesByOptionAndByAnswer) {
    struct Case {
        std::vector<std::string> options;
        bool terminal;
        std::string typed;
        std::string readMe, notes;  // afterwards
        int status = 0;
    } cases[] = {
        {{"-n"}, false, "", "old", "old"},  {{"-f"}, false, "", "one", "four"},
        {{}, false, "", "old", "old", 1},  // off a terminal: kept, and said with status 1
        {{}, true, "y\nn\n", "one", "old"}, {{}, true, "n\ny\n", "old", "four"},
        {{}, true, "A\n", "one", "four"},   {{}, true, "N\n", "old", "old"},
        {{"-n"}, true, "", "old", "old"},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out" / "SUB");
        testsupport::WriteFile(dir / "out" / "READ.ME", testsupport::BytesOf("old"));
        testsupport::WriteFile(dir / "out" / "SUB" / "NOTES", testsupport::BytesOf("old"));
        std::vector<std::string> args = {"extract", "-d", "out"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("a.bin");
        args.push_back("READ.ME");  // takes READ.ME and read.me (case does not count) ...
        args.push_back("notes");
        qvarctest::Result r = c.terminal ? qvarctest::QvarcOnTerminal(args, dir.path(), c.typed)
                                         : Qvarc(args, dir.path());
        const std::string label = c.typed + (c.options.empty() ? "" : c.options.front());
        EXPECT_EQ(r.status, c.status) << label << r.out << r.err;
        EXPECT_EQ(Read("READ.ME"), c.readMe) << label << r.out;
        EXPECT_EQ(Read("SUB/NOTES"), c.notes) << label << r.out;
        EXPECT_EQ(Read("read (2).me"), "two") << label;  // ... and the twin is new
        if (c.terminal && c.options.empty() && c.typed != "A\n" && c.typed != "N\n") {
            EXPECT_NE(r.out.find("replace SUB/NOTES? [y]es, [n]o, [A]ll, [N]one"),
                      std::string::npos)
                << r.out;
        }
    }
}

// Two disks of one set that hold a member of one name, extracted into one folder: under each
// policy, off a terminal and on one, what lands, what is said and the status.
TEST(Collisions, TwoDisksWithASharedNameIntoOneFolder) {
    ScratchDir dir;
    testsupport::WriteFile(
        dir / "DISK1.EXE",
        writer::BuildArchive({qvarctest::MakeMember("README.TXT", testsupport::BytesOf("one")),
                              qvarctest::MakeMember("A.DAT", testsupport::BytesOf("a"))}));
    testsupport::WriteFile(
        dir / "DISK2.EXE",
        writer::BuildArchive({qvarctest::MakeMember("README.TXT", testsupport::BytesOf("two")),
                              qvarctest::MakeMember("B.DAT", testsupport::BytesOf("b"))}));
    struct Case {
        std::vector<std::string> options;
        bool terminal;
        std::string typed;
        int status;
        std::vector<std::string> files;  // name=content afterwards
        std::string said;                // a line of the output
    } cases[] = {
        {{}, false, "", 1, {"A.DAT=a", "B.DAT=b", "README.TXT=one"}, "  kept existing: README.TXT"},
        {{"-n"}, false, "", 0, {"A.DAT=a", "B.DAT=b", "README.TXT=one"}, "kept existing"},
        {{"--collisions", "keep"}, false, "", 0, {"A.DAT=a", "B.DAT=b", "README.TXT=one"}, "kept"},
        {{"-f"}, false, "", 0, {"A.DAT=a", "B.DAT=b", "README.TXT=two"}, "  replaced: README.TXT"},
        {{"--collisions=overwrite"},
         false,
         "",
         0,
         {"A.DAT=a", "B.DAT=b", "README.TXT=two"},
         "1 existing file replaced"},
        {{"--collisions", "rename"},
         false,
         "",
         0,
         {"A.DAT=a", "B.DAT=b", "README (2).TXT=two", "README.TXT=one"},
         "  extracted: README (2).TXT"},
        {{"--coll", "ren"}, false, "", 2, {}, "--collisions takes"},  // no such policy
        {{}, true, "y\n", 0, {"A.DAT=a", "B.DAT=b", "README.TXT=two"}, "replaced: README.TXT"},
        {{}, true, "n\n", 0, {"A.DAT=a", "B.DAT=b", "README.TXT=one"}, "kept existing"},
        {{"--collisions", "rename"},
         true,
         "",
         0,
         {"A.DAT=a", "B.DAT=b", "README (2).TXT=two", "README.TXT=one"},
         "README (2).TXT"},
        {{"-n"}, true, "", 0, {"A.DAT=a", "B.DAT=b", "README.TXT=one"}, "kept existing"},
        {{"-f"}, true, "", 0, {"A.DAT=a", "B.DAT=b", "README.TXT=two"}, "replaced: README.TXT"},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir / "out");
        std::vector<std::string> args = {"extract", "-d", "out"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("DISK1.EXE");
        args.push_back("DISK2.EXE");
        qvarctest::Result r = c.terminal ? qvarctest::QvarcOnTerminal(args, dir.path(), c.typed)
                                         : Qvarc(args, dir.path());
        std::string label = c.terminal ? "terminal " : "";
        for (const std::string& o : c.options) label += o + " ";
        if (c.status == 2) {  // a wrong call
            EXPECT_EQ(r.status, 1) << label;
            EXPECT_NE(r.err.find(c.said), std::string::npos) << label << r.err;
            continue;
        }
        EXPECT_EQ(r.status, c.status) << label << r.out << r.err;
        std::vector<std::string> found;
        for (const std::string& f : qvarctest::FilesUnder(dir / "out")) {
            auto bytes = testsupport::ReadFile(dir / "out" / f);
            found.push_back(f + "=" + std::string(bytes.begin(), bytes.end()));
        }
        EXPECT_EQ(found, c.files) << label;
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << label << r.out << r.err;
    }
    // "A" and "N" answer for the rest of the run: the later disk is not asked about again (a
    // question asked all the same reads the end of the input, ^D, and keeps the file).
    for (const auto& [typed, files] : std::vector<std::pair<std::string, std::string>>{
             {"A\n\x04", "A.DAT=a B.DAT=b README.TXT=two "},
             {"N\n\x04", "A.DAT=old B.DAT=b README.TXT=one "}}) {
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        testsupport::WriteFile(dir / "out" / "A.DAT", testsupport::BytesOf("old"));
        qvarctest::Result r = qvarctest::QvarcOnTerminal(
            {"extract", "--progress", "never", "-d", "out", "DISK1.EXE", "DISK2.EXE"}, dir.path(),
            typed);
        EXPECT_EQ(r.status, 0) << typed << r.out;
        std::string found;
        for (const std::string& f : qvarctest::FilesUnder(dir / "out")) {
            auto bytes = testsupport::ReadFile(dir / "out" / f);
            found += f + "=" + std::string(bytes.begin(), bytes.end()) + " ";
        }
        EXPECT_EQ(found, files) << typed << r.out;
        size_t asked = 0;
        for (size_t at = r.out.find("replace "); at != std::string::npos;
             at = r.out.find("replace ", at + 1))
            ++asked;
        EXPECT_EQ(asked, 1u) << typed << r.out;
    }
}

// Where members go: folders left out, a folder per archive; missing disks are named, and a run
// that extracts nothing makes no folder.
TEST(Collisions, StripComponentsFoldersPerArchiveAndMissingDisks) {
    ScratchDir dir;
    testsupport::WriteFile(
        dir / "DISK1.EXE",
        writer::BuildArchive({qvarctest::MakeMember("APP\\BIN\\A.EXE", testsupport::BytesOf("a")),
                              qvarctest::MakeMember("APP\\READ.ME", testsupport::BytesOf("r")),
                              qvarctest::MakeMember("TOP.TXT", testsupport::BytesOf("t"))}));
    testsupport::WriteFile(
        dir / "disk2.exe",
        writer::BuildArchive({qvarctest::MakeMember("B.DAT", testsupport::BytesOf("b"))}));
    testsupport::WriteFile(dir / "EMPTY.EXE", {});

    qvarctest::Result r =
        Qvarc({"extract", "-d", "s", "--strip-components", "1", "DISK1.EXE"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qvarctest::FilesUnder(dir / "s"), (std::vector<std::string>{"BIN/A.EXE", "READ.ME"}));
    EXPECT_NE(r.out.find("extracted 2 of 3 members"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 skipped by --strip-components"), std::string::npos) << r.out;
    r = Qvarc({"extract", "-d", "s3", "--strip-components=3", "DISK1.EXE"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir / "s3"));  // nothing extracted, nothing made

    r = Qvarc({"extract", "-q", "-d", "f", "--into-folders", "DISK1.EXE", "disk2.exe"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qvarctest::FilesUnder(dir / "f"),
              (std::vector<std::string>{"DISK1/APP/BIN/A.EXE", "DISK1/APP/READ.ME", "DISK1/TOP.TXT",
                                        "disk2/B.DAT"}));

    // An empty disk among the others is not an archive, and the others are still extracted; a
    // missing one is named as missing, not as a pattern.
    r = Qvarc({"extract", "-q", "-d", "e", "DISK1.EXE", "EMPTY.EXE", "disk2.exe", "DISK3.EXE"},
              dir.path());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("EMPTY.EXE: not an archive"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("qvarc: DISK3.EXE: no such file\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no member matches"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir / "e" / "B.DAT"));
    EXPECT_TRUE(fs::exists(dir / "e" / "TOP.TXT"));

    r = Qvarc({"extract", "-d", "m", "DISK1.EXE", "NOPE.EXE"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qvarc: NOPE.EXE: no such file\n");
    r = Qvarc({"extract", "-d", "n", "DISK1.EXE", "nothing*"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(dir / "n"));
    // A pattern that names a member is one, even when it ends as an archive does.
    r = Qvarc({"extract", "-q", "-d", "p", "DISK1.EXE", "a.exe"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qvarctest::FilesUnder(dir / "p"), (std::vector<std::string>{"APP/BIN/A.EXE"}));
}

TEST(Scripts, PipesAndSeveralArchives) {
    ScratchDir dir;
    testsupport::WriteFile(
        dir / "a.bin",
        writer::BuildArchive({qvarctest::MakeMember("A.TXT", testsupport::BytesOf("aaa")),
                              qvarctest::MakeMember("B.TXT", testsupport::BytesOf("bbb"))}));
    testsupport::WriteFile(
        dir / "b.bin",
        writer::BuildArchive({qvarctest::MakeMember("C.TXT", testsupport::BytesOf("ccc"))}));
    auto archive = testsupport::ReadFile(dir / "a.bin");
    const std::string bytes(archive.begin(), archive.end());

    qvarctest::Result r = Qvarc({"extract", "-p", "a.bin", "*.txt"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "aaabbb");
    r = qvarctest::QvarcWithInput({"extract", "-p", "-", "b.txt"}, dir.path(), bytes);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "bbb");
    r = qvarctest::QvarcWithInput({"extract", "-q", "-d", "out", "-"}, dir.path(), bytes);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qvarctest::FilesUnder(dir / "out"), (std::vector<std::string>{"A.TXT", "B.TXT"}));
    r = qvarctest::QvarcWithInput({"extract", "-p", "-"}, dir.path(), "not an archive at all");
    EXPECT_EQ(r.status, 2) << r.err;

    // Several archives: a heading each; a pattern missing from one gives 1, a damaged one 2.
    r = Qvarc({"extract", "-d", "many", "a.bin", "b.bin"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("a.bin:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nb.bin:\n"), std::string::npos) << r.out;
    EXPECT_EQ(qvarctest::FilesUnder(dir / "many"),
              (std::vector<std::string>{"A.TXT", "B.TXT", "C.TXT"}));
    r = Qvarc({"extract", "-q", "-d", "some", "a.bin", "b.bin", "c.txt"}, dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("c.txt: no member matches"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir / "some" / "C.TXT"));
    // Patterns that select nothing write nothing.
    for (const char* pattern : {"README", "-q", "*.exe"}) {
        r = Qvarc({"extract", "-q", "-d", "none", "a.bin", "--", pattern}, dir.path());
        EXPECT_EQ(r.status, 1) << pattern;
        EXPECT_EQ(r.err, "qvarc: " + std::string(pattern) + ": no member matches\n");
        EXPECT_FALSE(fs::exists(dir / "none")) << pattern;  // not even the folder
    }
}

}  // namespace

namespace {

// What `info` says of installers with each kind of front and each way their setup member fares.
TEST(Info, FrontsSetupMembersAndTrailingBytes) {
    ScratchDir dir;
    // A 32-bit Windows program's headers, which every front here can start.
    testsupport::Bytes program(0x40 + 26, 0);
    program[0] = 'M';
    program[1] = 'Z';
    program[0x3C] = 0x40;
    program[0x40] = 'P';
    program[0x41] = 'E';
    program[0x44] = 0x4C;  // i386
    program[0x45] = 0x01;
    program[0x58] = 0x0B;  // PE32
    program[0x59] = 0x01;
    const auto setup = [&](const std::string& name) {
        return qvarctest::MakeMember(name, program);
    };
    const testsupport::Bytes sound = writer::BuildArchive({setup("_QVSETUP.EXE")});
    const testsupport::Bytes decoy = writer::BuildArchive(
        {qvarctest::MakeMember("A.TXT", {}), setup("_qvsetup.exe"), setup("x\\_qvsetup.exe")});
    writer::Member liar = setup("_QVSETUP.EXE");
    liar.originalSize = static_cast<int32_t>(program.size() + 1);  // one more than its blocks give
    const testsupport::Bytes damaged = writer::BuildArchive({liar});
    const fs::path bin = testsupport::BinDir();
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        int status;
        std::vector<std::string> said;
    } cases[] = {
        {"bare.bin", sound, 0, {"\"front\": \"none\"", "\"can_start\": true"}},
        {"dos.exe", writer::BuildInstaller(sound), 0, {"\"front\": \"other\"", "\"found\": true"}},
        {"none.exe",
         writer::BuildInstaller(writer::BuildArchive({setup("README.TXT")})),
         2,
         {"\"found\": false", "finds no member _qvsetup.exe"}},
        {"decoy.exe",
         writer::BuildInstaller(decoy),
         2,
         {"\"found\": false", "an empty member in front of it ends the launcher's lookup"}},
        {"damaged.exe",
         writer::BuildInstaller(damaged),
         2,
         {"\"sound\": false", "the setup member is damaged"}},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    {
        testsupport::Bytes trailing = writer::BuildInstaller(sound);
        trailing.insert(trailing.end(), 7, 0x55);
        all.push_back({"trailing.exe", trailing, 0, {"\"trailing_bytes\": 7", "7 bytes behind"}});
    }
    for (const char* arch : {"x86_64", "i686", "win16"}) {
        const fs::path launcher = bin / ("qvlaunch-" + std::string(arch) + ".exe");
        if (!fs::exists(launcher)) continue;
        testsupport::Bytes front = testsupport::ReadFile(launcher);
        front.resize(QV_INSTALLER_OFFSET, 0);
        front.insert(front.end(), sound.begin(), sound.end());
        all.push_back({std::string(arch) + ".exe",
                       front,
                       0,
                       {"\"front\": \"quorvane-" + std::string(arch) + "\""}});
    }
    for (const Case& c : all) {
        testsupport::WriteFile(dir / c.name, c.bytes);
        qvarctest::Result r = Qvarc({"info", "--json", c.name}, dir.path());
        EXPECT_EQ(r.status, c.status) << c.name << r.out << r.err;
        for (const std::string& s : c.said)
            EXPECT_NE(r.out.find(s), std::string::npos) << c.name << ": " << r.out;
        // The plain form says the same in words.
        EXPECT_EQ(Qvarc({"info", c.name}, dir.path()).status, c.status) << c.name;
    }
}

}  // namespace
