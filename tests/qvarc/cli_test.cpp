// SPDX-License-Identifier: MIT
// The command line: exit codes, help, offsets, installers, refront and the progress bar.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qvarc/qvarc_run.h"
#include "support/test_support.h"
#include "tools/writer/corpus.h"
#include "tools/writer/writer.h"

namespace {

namespace fs = std::filesystem;
using qvarctest::Qvarc;
using testsupport::Bytes;
using testsupport::ScratchDir;

Bytes SmallArchive() {
    return writer::BuildArchive({qvarctest::MakeMember("A.TXT", testsupport::BytesOf("aaa")),
                                 qvarctest::MakeMember("B.TXT", testsupport::BytesOf("bbb"))});
}

TEST(Cli, ExitCodes) {
    ScratchDir dir;
    testsupport::WriteFile(dir / "a.bin", SmallArchive());
    testsupport::WriteFile(dir / "i.exe", writer::BuildInstaller(SmallArchive()));
    testsupport::WriteFile(dir / "f.txt", testsupport::BytesOf("hello"));
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 1},
        {{"frobnicate"}, 1},
        {{"list"}, 1},
        {{"list", "a.bin", "i.exe"}, 0},
        {{"list", "a.bin", "f.txt"}, 2},
        {{"test", "a.bin", "missing.bin", "f.txt"}, 2},
        {{"list", "."}, 1},
        {{"info", "i.exe"}, 2},  // the writer's stub has no setup member
        {{"info", "a.bin"}, 0},
        {{"info", "--help"}, 0},
        {{"--version"}, 0},
        {{"list", "--bogus", "a.bin"}, 1},
        {{"list", "--offset", "x", "a.bin"}, 1},
        {{"list", "missing.bin"}, 1},
        {{"pack", "f.txt"}, 1},
        {{"pack", "-o", "p.qva"}, 1},
        {{"pack", "-o", "p.qva", "--level", "12", "f.txt"}, 1},
        {{"pack", "-o", "p.qva", "missing.txt"}, 1},
        {{"extract", "-q", "-d", "o1", "a.bin", "NOPE.TXT"}, 1},
        {{"refront", "i.exe"}, 1},
        {{"list", "a.bin"}, 0},
        {{"list", "i.exe"}, 0},
        {{"list", "--offset", "8480", "i.exe"}, 0},
        {{"list", "--offset=8480", "i.exe"}, 0},
        {{"test", "i.exe"}, 0},
        {{"extract", "-q", "-d", "o2", "i.exe", "a.txt"}, 0},
        {{"list", "--offset", "100", "i.exe"}, 2},
        {{"list", "f.txt"}, 2},
        {{"test", "f.txt"}, 2},
        {{"--help"}, 0},
        {{"list", "--help"}, 0},
        {{"test", "--help"}, 0},
        {{"extract", "--help"}, 0},
        {{"pack", "--help"}, 0},
        {{"refront", "--help"}, 0},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        qvarctest::Result r = Qvarc(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
        if (c.status == 1 && !c.args.empty() && c.args.back() != "--help") {
            EXPECT_FALSE(r.err.empty()) << shown;
        }
    }
    EXPECT_EQ(qvarctest::FilesUnder(dir / "o2"), std::vector<std::string>{"A.TXT"});
}

TEST(Cli, HelpNamesEveryCommandAndOption) {
    ScratchDir dir;
    std::string help = Qvarc({"--help"}, dir.path()).out;
    for (const char* command : {"list", "test", "extract", "pack", "refront"}) {
        EXPECT_NE(help.find(command), std::string::npos) << command;
    }
    EXPECT_NE(Qvarc({"extract", "--help"}, dir.path()).out.find("-d, --directory DIR"),
              std::string::npos);
    EXPECT_NE(Qvarc({"pack", "--help"}, dir.path()).out.find("--installer STUB"),
              std::string::npos);
    EXPECT_NE(Qvarc({"list", "--help"}, dir.path()).out.find("--json"), std::string::npos);
}

TEST(Cli, PackInstallerPutsTheArchiveAtByte8480) {
    ScratchDir dir;
    testsupport::WriteFile(dir / "f.txt", testsupport::BytesOf("payload"));
    testsupport::WriteFile(dir / "stub.exe", testsupport::BytesOf("MZ stub"));
    ASSERT_EQ(
        Qvarc({"pack", "-q", "-o", "i.exe", "--installer", "stub.exe", "f.txt"}, dir.path()).status,
        0);
    Bytes image = testsupport::ReadFile(dir / "i.exe");
    ASSERT_GT(image.size(), writer::InstallerPrefixSize + 2);
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 7), testsupport::BytesOf("MZ stub"));
    EXPECT_EQ(Bytes(image.begin() + 7, image.begin() + writer::InstallerPrefixSize),
              Bytes(writer::InstallerPrefixSize - 7, 0));
    EXPECT_EQ(image[writer::InstallerPrefixSize], 0x00);
    EXPECT_EQ(image[writer::InstallerPrefixSize + 1], 0x01);
    EXPECT_EQ(Qvarc({"list", "--offset", "8480", "i.exe"}, dir.path()).status, 0);

    // --windows puts the Windows launcher in front the same way.
    testsupport::WriteFile(dir / "launcher.exe", testsupport::BytesOf("MZ launcher"));
    ASSERT_EQ(
        Qvarc({"pack", "-q", "-o", "w.exe", "--windows", "--launcher", "launcher.exe", "f.txt"},
              dir.path())
            .status,
        0);
    Bytes windows = testsupport::ReadFile(dir / "w.exe");
    EXPECT_EQ(Bytes(windows.begin(), windows.begin() + 11), testsupport::BytesOf("MZ launcher"));
    EXPECT_EQ(Bytes(windows.begin() + writer::InstallerPrefixSize, windows.end()),
              Bytes(image.begin() + writer::InstallerPrefixSize, image.end()));

    // A stub that does not fit in front of the archive is refused.
    testsupport::WriteFile(dir / "big.exe", Bytes(writer::InstallerPrefixSize + 1, 'M'));
    qvarctest::Result r =
        Qvarc({"pack", "-o", "j.exe", "--installer", "big.exe", "f.txt"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refused"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "j.exe"));
}

TEST(Cli, RefrontPutsTheLauncherBeforeTheSameArchiveBytes) {
    ScratchDir dir;
    Bytes archive = SmallArchive();
    testsupport::WriteFile(dir / "old.exe",
                           writer::BuildInstaller(archive, testsupport::BytesOf("MZ old stub")));
    Bytes launcher = writer::MakeCorpus(writer::Kind::Executable, 8000, 9);
    testsupport::WriteFile(dir / "launcher.exe", launcher);

    qvarctest::Result r =
        Qvarc({"refront", "old.exe", "-o", "new.exe", "--launcher", "launcher.exe"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    Bytes image = testsupport::ReadFile(dir / "new.exe");
    Bytes expected = launcher;
    expected.resize(writer::InstallerPrefixSize, 0);
    expected.insert(expected.end(), archive.begin(), archive.end());
    EXPECT_EQ(image, expected);

    // The default launcher is the one beside the qvarc executable; without one, refront says
    // how to get it.
    fs::create_directories(dir / "bin");
    fs::copy_file(testsupport::BinDir() / "qvarc", dir / "bin" / "qvarc");
    qvarctest::Result missing = qvarctest::QvarcAt(
        dir / "bin" / "qvarc", {"refront", "old.exe", "-o", "x.exe"}, dir.path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("the Windows launcher was not built"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "x.exe"));
    fs::copy_file(dir / "launcher.exe", dir / "bin" / "qvlaunch-x86_64.exe");
    qvarctest::Result beside = qvarctest::QvarcAt(
        dir / "bin" / "qvarc", {"refront", "old.exe", "-o", "x.exe"}, dir.path());
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_EQ(testsupport::ReadFile(dir / "x.exe"), expected);

    // A file without an archive at byte 8480 is not taken without --offset; with it, the
    // archive found is put at byte 8480, as from a padded installer.
    testsupport::WriteFile(dir / "bare.bin", archive);
    EXPECT_EQ(
        Qvarc({"refront", "bare.bin", "-o", "y.exe", "--launcher", "launcher.exe"}, dir.path())
            .status,
        2);
    Bytes padded = writer::BuildInstaller(archive, testsupport::BytesOf("MZ old stub"));
    padded.insert(padded.begin() + writer::InstallerPrefixSize, 1000, 0);
    testsupport::WriteFile(dir / "padded.exe", padded);
    for (const char* offset : {"auto", "9480", "0x2508"}) {
        SCOPED_TRACE(offset);
        fs::remove(dir / "moved.exe");
        r = Qvarc({"refront", "--offset", offset, "padded.exe", "-o", "moved.exe", "--launcher",
                   "launcher.exe"},
                  dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("at byte 9480"), std::string::npos) << r.out;
        EXPECT_EQ(testsupport::ReadFile(dir / "moved.exe"), expected);
    }
    EXPECT_EQ(Qvarc({"refront", "--offset", "8480", "padded.exe", "-o", "y.exe", "--launcher",
                     "launcher.exe"},
                    dir.path())
                  .status,
              2);
    testsupport::WriteFile(dir / "huge.exe", Bytes(9000, 1));
    EXPECT_EQ(
        Qvarc({"refront", "old.exe", "-o", "z.exe", "--launcher", "huge.exe"}, dir.path()).status,
        1);
    EXPECT_FALSE(fs::exists(dir / "y.exe"));
    EXPECT_FALSE(fs::exists(dir / "z.exe"));
}

TEST(Cli, ProgressBarOnlyOnATerminal) {
    ScratchDir dir;
    testsupport::WriteFile(dir / "a.bin",
                           writer::BuildArchive({qvarctest::MakeMember(
                               "BIG.TXT", writer::MakeCorpus(writer::Kind::Text, 100000, 2))}));
    qvarctest::Result terminal =
        qvarctest::QvarcOnTerminal({"extract", "-d", "t", "a.bin"}, dir.path());
    EXPECT_EQ(terminal.status, 0);
    EXPECT_NE(terminal.out.find("100%  97.7 KiB of 97.7 KiB"), std::string::npos) << terminal.out;
    EXPECT_NE(terminal.out.find("] "), std::string::npos);

    qvarctest::Result quiet =
        qvarctest::QvarcOnTerminal({"extract", "-q", "-d", "q", "a.bin"}, dir.path());
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out.find('%'), std::string::npos) << quiet.out;

    qvarctest::Result piped = Qvarc({"extract", "-d", "p", "a.bin"}, dir.path());
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out.find('%'), std::string::npos);

    // pack counts the bytes read of all its files.
    const std::string bar = "100%  97.7 KiB of 97.7 KiB";
    qvarctest::Result packing =
        qvarctest::QvarcOnTerminal({"pack", "-o", "t.qva", "t/BIG.TXT"}, dir.path());
    EXPECT_EQ(packing.status, 0);
    EXPECT_NE(packing.out.find(bar), std::string::npos) << packing.out;
    EXPECT_EQ(qvarctest::QvarcOnTerminal({"pack", "-q", "-o", "q.qva", "t/BIG.TXT"}, dir.path())
                  .out.find(bar),
              std::string::npos);
    qvarctest::Result packPiped = Qvarc({"pack", "-o", "p.qva", "t/BIG.TXT"}, dir.path());
    EXPECT_EQ(packPiped.status, 0);
    EXPECT_EQ(packPiped.err, "");
}

// On terminals 80 and 40 columns wide every state of the progress line (each text between
// carriage returns and line ends) fits in the width less one, and each is erased to the end of
// the line; --progress always draws it off a terminal, never not even on one.
TEST(Cli, TheProgressLineFitsTheTerminal) {
    ScratchDir dir;
    testsupport::WriteFile(dir / "a.bin",
                           writer::BuildArchive({qvarctest::MakeMember(
                               "BIG.TXT", writer::MakeCorpus(writer::Kind::Text, 3000000, 2))}));
    for (unsigned short columns : {80, 40}) {
        fs::remove_all(dir / "t");
        qvarctest::Result r =
            qvarctest::QvarcOnTerminal({"extract", "-d", "t", "a.bin"}, dir.path(), "", columns);
        EXPECT_EQ(r.status, 0) << r.out;
        size_t states = 0;
        for (size_t start = 0; start < r.out.size();) {
            size_t end = r.out.find('\r', start);
            if (end == std::string::npos) end = r.out.size();
            const std::string piece = r.out.substr(start, end - start);
            const size_t erase = piece.find("\x1B[K");
            if (erase != std::string::npos) {
                ++states;
                EXPECT_LT(erase, columns) << columns << ": " << piece;
            }
            start = end + 1;
        }
        EXPECT_GT(states, 1u) << r.out;
        EXPECT_NE(r.out.find("100%"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("] ") != std::string::npos, columns == 80) << r.out;
    }
    qvarctest::Result always =
        Qvarc({"extract", "--progress", "always", "-d", "a", "a.bin"}, dir.path());
    EXPECT_NE(always.err.find("100%"), std::string::npos) << always.err;
    qvarctest::Result never = qvarctest::QvarcOnTerminal(
        {"extract", "--progress=never", "-d", "n", "a.bin"}, dir.path(), "", 80);
    EXPECT_EQ(never.out.find('%'), std::string::npos) << never.out;
}

// What hands used to other archivers type: bundled flags, a value glued on, starts of long
// names, the one-letter commands, names only; a wrong option points to the command's --help.
TEST(Cli, CommandLineHabits) {
    ScratchDir dir;
    testsupport::WriteFile(
        dir / "a.bin",
        writer::BuildArchive({qvarctest::MakeMember("DIR\\A.TXT", testsupport::BytesOf("a")),
                              qvarctest::MakeMember("B\tC.TXT", testsupport::BytesOf("b"))}));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;  // a part of each
    } cases[] = {
        {{"x", "-qLjdout1", "a.bin"}, 0, "", ""},
        {{"extract", "-qjd", "out2", "a.bin"}, 0, "", ""},
        {{"extract", "--qui", "--dir=out3", "--junk", "a.bin"}, 0, "", ""},
        {{"l", "-1", "a.bin"}, 0, "DIR\\A.TXT\nB\\x09C.TXT\n", ""},
        {{"list", "--names", "a.bin"}, 0, "DIR\\A.TXT\n", ""},
        {{"l", "-1", "--hash", "sha256", "a.bin"}, 1, "", "--hash and -1 exclude each other"},
        {{"t", "-q", "a.bin"}, 0, "tested 2 members", ""},
        {{"i", "a.bin"}, -1, "", ""},
        {{"extract", "-qZ", "a.bin"},
         1,
         "",
         "unknown option -Z in -qZ\nTry 'qvarc extract --help'."},
        {{"l", "--frob", "a.bin"}, 1, "", "unknown option --frob\nTry 'qvarc list --help'."},
        {{"extract", "--co=x", "a.bin"}, 1, "", "--co is ambiguous: --collisions, --codepage"},
        {{"extract", "--he"}, 0, "Usage: qvarc extract", ""},
        {{"test", "--help"}, 0, "[-q]", ""},
    };
    for (const Case& c : cases) {
        qvarctest::Result r = Qvarc(c.args, dir.path());
        std::string label;
        for (const std::string& a : c.args) label += a + " ";
        if (c.status >= 0) {
            EXPECT_EQ(r.status, c.status) << label << r.err;
        } else {
            EXPECT_NE(r.status, 1) << label << r.err;  // ran, whatever it found
        }
        EXPECT_NE(r.out.find(c.out), std::string::npos) << label << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << label << r.err;
    }
    for (const char* folder : {"out1", "out2", "out3"})
        EXPECT_EQ(qvarctest::FilesUnder(dir / folder).size(), 2u) << folder;
    EXPECT_TRUE(fs::exists(dir / "out1" / "a.txt"));
}

// --offset in hexadecimal and beyond 4 GiB (a sparse file holds the archive at 5 GiB); every
// help line fits in 100 columns; a tab in a name is escaped in every message.
TEST(Cli, SmallThingsOfEveryDay) {
    ScratchDir dir;
    const std::vector<uint8_t> archive = SmallArchive();
    testsupport::WriteFile(dir / "a.bin", archive);
    constexpr off_t Far = off_t{5} << 30;
    {
        const int fd = open((dir / "far.img").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, archive.data(), archive.size(), Far),
                  static_cast<ssize_t>(archive.size()));
        close(fd);
    }
    for (const std::string& offset : {std::string("0x140000000"), std::string("5368709120")}) {
        qvarctest::Result r = Qvarc({"list", "--offset", offset, "far.img"}, dir.path());
        EXPECT_EQ(r.status, 0) << offset << r.err;
        EXPECT_NE(r.out.find("at byte 5368709120"), std::string::npos) << r.out;
    }
    EXPECT_EQ(Qvarc({"list", "--offset=0x0", "a.bin"}, dir.path()).status, 0);
    for (const char* wrong : {"0x", "0x8000000000000000", "9223372036854775808", "12ab", "-1"}) {
        qvarctest::Result r = Qvarc({"list", "--offset", wrong, "a.bin"}, dir.path());
        EXPECT_EQ(r.status, 1) << wrong;
        EXPECT_NE(r.err.find("--offset takes a byte position"), std::string::npos) << r.err;
    }

    for (const char* command : {"list", "test", "info", "scan", "extract", "pack", "refront"}) {
        qvarctest::Result r = Qvarc({command, "--help"}, dir.path());
        EXPECT_EQ(r.status, 0) << command;
        for (const std::string& line : qvarctest::Lines(r.out))
            EXPECT_LE(line.size(), 100u) << command << ": " << line;
    }
    for (const std::string& line : qvarctest::Lines(Qvarc({"--help"}, dir.path()).out))
        EXPECT_LE(line.size(), 100u) << line;

    testsupport::WriteFile(dir / "t\tb.txt", testsupport::BytesOf("x"));
    testsupport::WriteFile(dir / "n\tot.bin", testsupport::BytesOf("no archive"));
    testsupport::WriteFile(dir / "a\tb.bin", archive);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"pack", "-o", "p.qva", "t\tb.txt"},
             {"list", "n\tot.bin"},
             {"list", "a\tb.bin"},
             {"info", "a\tb.bin"},
             {"list", "--codepage", "auto", "a\tb.bin"},
             {"refront", "--offset", "0", "a\tb.bin", "-o", "r\t.exe", "--launcher", "a.bin"},
             {"test", "n\tot.bin", "a.bin"},
             {"extract", "-d", "o", "a.bin", "x\ty"},
             {"pack", "-o", "q.qva", "missing\tfile"}}) {
        qvarctest::Result r = Qvarc(args, dir.path());
        EXPECT_EQ((r.out + r.err).find('\t'), std::string::npos) << args[0] << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("\\x09"), std::string::npos) << args[0] << r.out << r.err;
    }
}

// Files left behind by an interrupted or refused output: the new file beside OUT.
std::vector<std::string> TempFilesIn(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.find("qvarc") != std::string::npos) found.push_back(name);
    }
    return found;
}

TEST(Cli, OutputMustBeANewNameOrARegularFileAndNoInput) {
    ScratchDir dir;
    testsupport::WriteFile(dir / "f.txt", testsupport::BytesOf("payload"));
    testsupport::WriteFile(dir / "stub.exe", testsupport::BytesOf("MZ stub"));
    testsupport::WriteFile(dir / "launcher.exe", testsupport::BytesOf("MZ launcher"));
    testsupport::WriteFile(dir / "old.exe", writer::BuildInstaller(SmallArchive()));
    fs::create_directories(dir / "folder");
    fs::create_directories(dir / "outside");
    fs::create_symlink(dir / "outside" / "planted", dir / "link");
    fs::create_symlink(dir / "f.txt", dir / "f-link");
    const Bytes oldImage = testsupport::ReadFile(dir / "old.exe");
    struct Case {
        std::vector<std::string> args;
        const char* why;
    } cases[] = {
        {{"pack", "-o", "/dev/null", "f.txt"}, "not a regular file"},
        {{"pack", "-o", "folder", "f.txt"}, "not a regular file"},
        {{"pack", "-o", "link", "f.txt"}, "symbolic link"},
        {{"pack", "-o", "f-link", "f.txt"}, "symbolic link"},
        {{"pack", "-o", "f.txt", "f.txt"}, "one of the inputs"},
        {{"pack", "-o", "stub.exe", "--installer", "stub.exe", "f.txt"}, "one of the inputs"},
        {{"pack", "-o", "launcher.exe", "--windows", "--launcher", "launcher.exe", "f.txt"},
         "one of the inputs"},
        {{"refront", "old.exe", "-o", "old.exe", "--launcher", "launcher.exe"},
         "one of the inputs"},
        {{"refront", "old.exe", "-o", "launcher.exe", "--launcher", "launcher.exe"},
         "one of the inputs"},
        {{"refront", "old.exe", "-o", "/dev/null", "--launcher", "launcher.exe"},
         "not a regular file"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        qvarctest::Result r = Qvarc(c.args, dir.path());
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << shown << r.err;
        EXPECT_EQ(qvarctest::Lines(r.err).size(), 1u) << shown << r.err;
    }
    struct stat info {};
    ASSERT_EQ(stat("/dev/null", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_TRUE(fs::is_symlink(dir / "f-link"));
    EXPECT_EQ(testsupport::ReadFile(dir / "f.txt"), testsupport::BytesOf("payload"));
    EXPECT_EQ(testsupport::ReadFile(dir / "stub.exe"), testsupport::BytesOf("MZ stub"));
    EXPECT_EQ(testsupport::ReadFile(dir / "launcher.exe"), testsupport::BytesOf("MZ launcher"));
    EXPECT_EQ(testsupport::ReadFile(dir / "old.exe"), oldImage);
    EXPECT_EQ(TempFilesIn(dir.path()), std::vector<std::string>{});

    // A regular file is replaced, a new name made, and nothing is left beside them.
    testsupport::WriteFile(dir / "a.qva", testsupport::BytesOf("old archive"));
    ASSERT_EQ(Qvarc({"pack", "-q", "-o", "a.qva", "f.txt"}, dir.path()).status, 0);
    ASSERT_EQ(
        Qvarc({"refront", "old.exe", "-o", "new.exe", "--launcher", "launcher.exe"}, dir.path())
            .status,
        0);
    EXPECT_EQ(Qvarc({"list", "a.qva"}, dir.path()).status, 0);
    EXPECT_EQ(Qvarc({"list", "new.exe"}, dir.path()).status, 0);
    EXPECT_EQ(TempFilesIn(dir.path()), std::vector<std::string>{});
}

TEST(Cli, WriteErrorsOnStandardOutputEndWithAFailure) {
    ScratchDir dir;
    testsupport::WriteFile(dir / "a.bin", SmallArchive());
    testsupport::WriteFile(dir / "f.txt", testsupport::BytesOf("payload"));
    const std::vector<std::string> commands[] = {
        {"list", "a.bin"},
        {"list", "--json", "a.bin"},
        {"test", "-v", "a.bin"},
        {"extract", "-f", "-d", "out", "a.bin"},
        {"pack", "-o", "p.qva", "f.txt"},
        {"--help"},
        {"--version"},
    };
    for (const std::string& target : {std::string("/dev/full"), std::string()}) {
        for (const std::vector<std::string>& args : commands) {
            std::string shown = (target.empty() ? "closed: " : target + ": ") + args.front();
            qvarctest::Result r = qvarctest::QvarcStdoutTo(args, dir.path(), target);
            EXPECT_EQ(r.status, 1) << shown << "\n" << r.err;
            EXPECT_NE(r.err.find("qvarc: cannot write to standard output"), std::string::npos)
                << shown << "\n"
                << r.err;
            EXPECT_EQ(qvarctest::Lines(r.err).size(), 1u) << shown << "\n" << r.err;
        }
    }
}

// A member whose file cannot be written (here: over a limit on file size) is a failure to write,
// exit status 1 as for any file that cannot be written; a damaged member beside it makes it 2.
TEST(Cli, AFileThatCannotBeWrittenExitsWithOne) {
    ScratchDir dir;
    const Bytes big = writer::MakeCorpus(writer::Kind::Text, 200000, 4);
    testsupport::WriteFile(dir / "a.bin",
                           writer::BuildArchive({qvarctest::MakeMember("BIG.TXT", big),
                                                 qvarctest::MakeMember("S.TXT", Bytes{'s'})}));
    writer::Member damaged = qvarctest::MakeMember("BAD.TXT", big);
    damaged.originalSize = 1000;  // the blocks give more
    testsupport::WriteFile(dir / "d.bin",
                           writer::BuildArchive({damaged, qvarctest::MakeMember("BIG.TXT", big)}));
    // The shell sets a file-size limit of 64 KiB and ignores SIGXFSZ, so a write past it fails
    // with EFBIG; the ignored signal stays ignored in qvarc.
    const std::string limited = "ulimit -f 64; trap '' XFSZ; exec \"$0\" \"$@\"";
    struct Case {
        const char* archive;
        int status;
    } cases[] = {{"a.bin", 1}, {"d.bin", 2}};
    for (const Case& c : cases) {
        qvarctest::Result r =
            qvarctest::QvarcAt("/bin/sh",
                               {"-c", limited, (testsupport::BinDir() / "qvarc").string(),
                                "extract", "-q", "-d", std::string("out-") + c.archive, c.archive},
                               dir.path());
        EXPECT_EQ(r.status, c.status) << c.archive << "\n" << r.err;
        EXPECT_NE(r.err.find("BIG.TXT: not extracted"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / (std::string("out-") + c.archive) / "BIG.TXT"));
    }
    EXPECT_TRUE(fs::exists(dir / "out-a.bin" / "S.TXT")) << "the other member is written";
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__has_feature)
#define QV_TEST_ADDRESS_LIMITS 1
#elif defined(__has_feature)
#if !__has_feature(address_sanitizer)
#define QV_TEST_ADDRESS_LIMITS 1
#endif
#endif

// Under a limit on its address space, qvarc says it ran out of memory in one line and fails,
// where it would otherwise die of an uncaught exception. The index of 200,000 members does not
// fit in 10 MiB; the program itself does.
TEST(Cli, OutOfMemoryIsOneLineAndAFailure) {
#ifndef QV_TEST_ADDRESS_LIMITS
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#else
    if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
    ScratchDir dir;
    std::vector<writer::Member> members;
    for (int i = 0; i < 200000; ++i) {
        members.push_back(qvarctest::MakeMember("f" + std::to_string(i), {'x'}, false));
    }
    testsupport::WriteFile(dir / "big.qva", writer::BuildArchive(members));
    const std::string qvarc = (testsupport::BinDir() / "qvarc").string();
    for (const char* command : {"list", "test", "extract"}) {
        qvarctest::Result r = qvarctest::QvarcAt(
            "/usr/bin/prlimit", {"--as=10485760", qvarc, command, "big.qva"}, dir.path());
        EXPECT_EQ(r.status, 1) << command << "\n" << r.err;
        EXPECT_EQ(r.err, "qvarc: out of memory\n") << command;
    }
    EXPECT_FALSE(fs::exists(dir / "f0"));
    EXPECT_EQ(Qvarc({"test", "big.qva"}, dir.path()).status, 0);
#endif
}

}  // namespace
