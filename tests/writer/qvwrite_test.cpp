// SPDX-License-Identifier: MIT
// The qvwrite command: what it writes must equal what the library builds from the same inputs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/writer/writer.h"

namespace {

using testsupport::Bytes;
using testsupport::BytesOf;
using testsupport::FromHex;

std::string Quote(const std::string& arg) {
    std::string out = "'";
    for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The program built beside this test; QV_BIN, when set, names the folder of the programs instead.
std::string QvwritePath() {
    const std::filesystem::path bin = testsupport::BinDir();
    return bin.empty() ? std::string(QVWRITE_PROGRAM) : (bin / "qvwrite").string();
}

int RunQvwrite(const std::vector<std::string>& args) {
    std::string command = Quote(QvwritePath());
    for (const std::string& a : args) command += " " + Quote(a);
    command += " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Qvwrite : public ::testing::Test {
  protected:
    testsupport::ScratchDir dir;
    std::string Path(const std::string& name) const { return (dir / name).string(); }
};

TEST_F(Qvwrite, RawBlocksIntoAnInstaller) {
    const std::string out = Path("worked.exe");
    ASSERT_EQ(RunQvwrite({"-o", out, "--installer", "--date", "1995-08-24T09:30:00", "--raw",
                          "_QVSETUP.EXE:17:146162630060640710"}),
              0);
    writer::Member m;
    m.name = "_QVSETUP.EXE";
    m.dateTime = writer::DosDateTime(1995, 8, 24, 9, 30, 0);
    m.blocks = writer::Blocks{FromHex("14 61 62 63 00 60 64 07 10")};
    m.originalSize = 17;
    EXPECT_EQ(testsupport::ReadFile(out), writer::BuildInstaller(writer::BuildArchive({m})));
}

TEST_F(Qvwrite, FilesCompressedAndStoredWithStubAndDates) {
    const Bytes program = BytesOf(std::string(5000, 'x') + "tail");
    const Bytes notes = BytesOf("notes\r\n");
    const Bytes stub = BytesOf("MZ-a-stub");
    testsupport::WriteFile(dir / "program.bin", program);
    testsupport::WriteFile(dir / "notes.txt", notes);
    testsupport::WriteFile(dir / "stub.bin", stub);
    const std::string out = Path("setup.exe");
    ASSERT_EQ(RunQvwrite({"-o", out, "--installer=" + Path("stub.bin"), "--date",
                          "2003-04-05T06:07:08", "DISK1\\_QVSETUP.EXE=" + Path("program.bin"),
                          "--stored", "NOTES.TXT=" + Path("notes.txt")}),
              0);
    writer::Member a, b;
    a.name = "DISK1\\_QVSETUP.EXE";
    a.data = program;
    a.dateTime = writer::DosDateTime(2003, 4, 5, 6, 7, 8);
    b.name = "NOTES.TXT";
    b.data = notes;
    b.flags = 0;
    b.dateTime = a.dateTime;
    EXPECT_EQ(testsupport::ReadFile(out),
              writer::BuildInstaller(writer::BuildArchive({a, b}), stub));

    // Without --date the file's own time is stored; a bare archive has no prefix.
    const std::string bare = Path("bare.bin");
    ASSERT_EQ(RunQvwrite({"-o", bare, "NOTES.TXT=" + Path("notes.txt")}), 0);
    b.flags = writer::FlagCompressed;
    b.dateTime = testsupport::DosDateTimeOfFile(dir / "notes.txt");
    EXPECT_EQ(testsupport::ReadFile(bare), writer::BuildArchive({b}));
}

TEST_F(Qvwrite, ExitCodes) {
    testsupport::WriteFile(dir / "f", BytesOf("data"));
    testsupport::WriteFile(dir / "big", Bytes(8481, 'M'));
    const std::string out = Path("out");
    const std::string f = "F=" + Path("f");
    const struct {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"-o", out, f}, 0},
        {{f}, 1},                                              // no output
        {{"-o", out, "--date", "1979-01-01T00:00:00", f}, 1},  // before the DOS epoch
        {{"-o", out, "--date", "2000-01-01", f}, 1},
        {{"-o", out, "--raw", "X:3:0G"}, 1},   // bad hex
        {{"-o", out, "--raw", "X:3:123"}, 1},  // odd hex digits
        {{"-o", out, "--raw", "X:size:00"}, 1},
        {{"-o", out, "--level", "10", f}, 1},
        {{"-o", out, "--bogus", f}, 1},
        {{"-o", out, "justaname"}, 1},
        {{"-o", out, std::string(256, 'N') + "=" + Path("f")}, 1},
        {{"-o", out, "F=" + Path("missing")}, 2},
        {{"-o", out, "--installer=" + Path("big"), f}, 2},  // stub over the prefix
        {{"-o", Path("no/such/dir/out"), f}, 2},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a.substr(0, 40) + " ";
        EXPECT_EQ(RunQvwrite(c.args), c.code) << joined;
    }
}

}  // namespace
