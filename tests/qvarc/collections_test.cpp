// SPDX-License-Identifier: MIT
// qvarc over collections: JSON that is one document whatever the FILEs are, digests against
// Python's hashlib and zlib, manifests, the setup member's kind of program, --offset auto and code
// pages by number, by name and guessed.
#include <gtest/gtest.h>

#include "quorvane/quorvane.h"
#include "qvarc/qvarc_run.h"
#include "support/test_support.h"
#include "tools/writer/writer.h"

namespace {

namespace fs = std::filesystem;
using qvarctest::Qvarc;
using testsupport::Bytes;
using testsupport::BytesOf;
using testsupport::ScratchDir;

// Python, run on `script` with `args`, for what an independent reader makes of qvarc's output.
qvarctest::Result Python(const std::string& script, const std::vector<std::string>& args,
                         const fs::path& cwd) {
    // With -c Python sets sys.argv[0] to "-c", so the first of `args` is sys.argv[1] in the
    // script. QvarcAt runs the program at the path it is given, which is how it serves for Python
    // here and for sha256sum and md5sum further down.
    std::vector<std::string> all = {"-c", script};
    all.insert(all.end(), args.begin(), args.end());
    return qvarctest::QvarcAt("/usr/bin/python3", all, cwd);
}

// The JSON in `file` as Python's json module reads it, printed back by `expression` (of `d`).
std::string JsonQuery(const fs::path& file, const std::string& expression) {
    // The expression goes inside parentheses, so one with commas becomes a tuple and is printed as
    // Python writes it: "type(d).__name__, d['file']" gives ('dict', 'setup.exe'). A lone string
    // is printed without quotes. print ends its output with a newline, which is why the expected
    // strings end in \n.
    qvarctest::Result r = Python(
        "import json, sys\n"
        "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
        "result = (" +
            expression + ")\nprint(result)\n",
        {file.string()}, file.parent_path());
    // Output that is not valid JSON, or a key that is missing, makes the script exit with an
    // error. It shows up here with Python's traceback, before the caller's comparison fails as
    // well.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

void Save(const fs::path& path, const std::string& text) {
    testsupport::WriteFile(path, BytesOf(text));
}

// A DOS header whose new header (at 0x80) has `signature`, with machine and PE magic behind it.
Bytes Executable(const char* signature, uint16_t machine = 0, uint16_t magic = 0) {
    // 192 bytes, zero filled: room for the 0x80 bytes ahead of the new header and for the last
    // field written, which ends at 0x99.
    Bytes b(0x80 + 64, 0);
    b[0] = 'M';
    b[1] = 'Z';
    // The offset of the new header is a little-endian 32-bit field at 0x3C. 0x80 fits in its low
    // byte and the zero fill supplies the other three.
    b[0x3C] = 0x80;
    // The loop stops at the first NUL, so for "PE\0\0" it writes just P and E. The two zero bytes
    // that complete the PE signature come from the zero fill.
    for (size_t i = 0; signature[i] != '\0'; ++i) b[0x80 + i] = static_cast<uint8_t>(signature[i]);
    // The machine field follows the four signature bytes, low byte first: 0x8664 is stored as 64
    // 86. With the default of 0, as for "NE", these writes leave the bytes as they were.
    b[0x84] = static_cast<uint8_t>(machine);
    b[0x85] = static_cast<uint8_t>(machine >> 8);
    // The optional header starts after the signature (4 bytes) and the COFF header (20 bytes):
    // 0x80 + 24 = 0x98. Its magic is 0x10B for PE32 and 0x20B for PE32+.
    b[0x98] = static_cast<uint8_t>(magic);
    b[0x99] = static_cast<uint8_t>(magic >> 8);
    return b;
}

// The setup member comes first and README.TXT second. The tests rely on this order, on the count
// of two and on the exact text of the README.
Bytes Archive(const Bytes& setup) {
    return writer::BuildArchive({qvarctest::MakeMember("_QVSETUP.EXE", setup),
                                 qvarctest::MakeMember("README.TXT", BytesOf("read me\n"))});
}

// A folder of what a collection holds: installers at 0, 8480 and an odd offset, other programs, a
// truncated installer, text.
void MixedFolder(const ScratchDir& dir) {
    // 0x014C is the machine number of 32-bit x86, so the setup member should be reported as win32.
    const Bytes win32 = Executable("PE\0\0", 0x014C, 0x10B);
    const Bytes archive = Archive(win32);
    testsupport::WriteFile(dir / "bare.qva", archive);
    testsupport::WriteFile(dir / "setup.exe", writer::BuildInstaller(archive));
    Bytes odd = archive;
    // 777 bytes of filler put the archive at a place where neither a bare archive (0) nor an
    // installer (8480) has it. Without --offset auto this file is expected to fail.
    odd.insert(odd.begin(), 777, 0x5A);
    testsupport::WriteFile(dir / "odd.bin", odd);
    // A sound 64-bit program header with no archive behind it: list, info and test must call it an
    // error, while scan passes over it.
    testsupport::WriteFile(dir / "other.exe", Executable("PE\0\0", 0x8664, 0x20B));
    Bytes cut = writer::BuildInstaller(archive);
    // Losing the last 20 bytes damages the file but leaves enough to describe it. The tests expect
    // an ordinary object for it, without "error", and exit status 2 from a scan that meets it.
    cut.resize(cut.size() - 20);
    testsupport::WriteFile(dir / "cut.exe", cut);
    Save(dir / "notes.txt", "nothing \"here\"\n");
}

TEST(Collections, JsonIsOneDocumentForAnyFiles) {
    ScratchDir dir;
    MixedFolder(dir);
    // missing.exe is not created by MixedFolder: a file that cannot be opened must take its place
    // in the output like the others. The failures stand between good files, so stopping at the
    // first one would show as a shorter list.
    const std::vector<std::string> files = {"bare.qva", "notes.txt", "setup.exe", "missing.exe",
                                            "cut.exe",  "other.exe", "odd.bin"};
    for (const char* command : {"list", "info", "test"}) {
        SCOPED_TRACE(command);
        // The option has to stay at index 1, because it is exchanged for --json-lines further down
        // while the command and the files are kept.
        std::vector<std::string> args = {command, "--json"};
        args.insert(args.end(), files.begin(), files.end());
        qvarctest::Result r = Qvarc(args, dir.path());
        // Status 2 says that some of the files failed. The output is still complete, so it is
        // examined all the same.
        EXPECT_EQ(r.status, 2) << r.err;
        Save(dir / "out.json", r.out);
        // One object per FILE, in order; the failed ones with "file" and "error" only.
        EXPECT_EQ(JsonQuery(dir / "out.json", "[(x['file'], 'error' in x) for x in d]"),
                  "[('bare.qva', False), ('notes.txt', True), ('setup.exe', False), "
                  "('missing.exe', True), ('cut.exe', False), ('other.exe', True), ('odd.bin', "
                  "True)]\n");
        // d[1] is notes.txt, the second file. Nineteen characters of its message are compared, so
        // the rest of the wording may change without breaking this test.
        EXPECT_EQ(JsonQuery(dir / "out.json", "sorted(d[1].keys()), d[1]['error'][:19]"),
                  "(['error', 'file'], 'not an archive of t')\n");

        // One FILE: one object; --json-lines: one object a line.
        r = Qvarc({command, "--json", "setup.exe"}, dir.path());
        Save(dir / "one.json", r.out);
        EXPECT_EQ(JsonQuery(dir / "one.json", "type(d).__name__, d['file']"),
                  "('dict', 'setup.exe')\n");
        args[1] = "--json-lines";
        r = Qvarc(args, dir.path());
        std::vector<std::string> lines = qvarctest::Lines(r.out);
        // This must be an ASSERT: the loop below uses the same index for `files`, and a surplus
        // line would read past its end.
        ASSERT_EQ(lines.size(), files.size()) << r.out;
        for (size_t i = 0; i < lines.size(); ++i) {
            // Saving a line by itself and parsing it shows that it is a complete JSON document,
            // with no brackets or commas shared with its neighbours.
            Save(dir / "line.json", lines[i]);
            EXPECT_EQ(JsonQuery(dir / "line.json", "d['file']"), files[i] + "\n");
        }
    }
    // --offset auto finds the odd one; the found place is in the output.
    qvarctest::Result r = Qvarc({"list", "--offset", "auto", "--json", "odd.bin"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    Save(dir / "odd.json", r.out);
    // 777 is the length of the filler MixedFolder puts in front, so the offset counts from the
    // start of the file to the archive's first byte.
    EXPECT_EQ(JsonQuery(dir / "odd.json", "d['archive_offset'], d['member_count']"), "(777, 2)\n");
    // The text output of these commands has to give the place too, whatever the wording around it,
    // so the number alone is searched for.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"info", "--offset", "auto", "odd.bin"},
             {"test", "--offset", "auto", "odd.bin"},
             {"extract", "--offset", "auto", "-d", "found", "odd.bin"}}) {
        r = Qvarc(args, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("777"), std::string::npos) << args[0] << ": " << r.out;
    }
    // extract -p: the place is said on standard error, the bytes alone on standard output.
    r = Qvarc({"extract", "-p", "--offset", "auto", "odd.bin", "README.TXT"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // An exact comparison: a notice mixed into standard output would corrupt what a user pipes to
    // a file, and it fails here.
    EXPECT_EQ(r.out, "read me\n");
    EXPECT_NE(r.err.find("archive found at byte 777"), std::string::npos) << r.err;
    // extract: every operand found by --offset auto is an archive, also one not named as
    // archives are and not the first; a pattern after them still selects.
    fs::copy_file(dir / "odd.bin", dir / "odd.img");
    // Neither copy has a name with an archive's extension, so what makes the second operand an
    // archive and not a member pattern is its content.
    fs::copy_file(dir / "odd.bin", dir / "disk2.dat");
    // Both archives hold the same two names. With --collisions rename the second pair is kept
    // beside the first, so 2 archives x 2 members give the 4 files counted below.
    r = Qvarc({"extract", "--offset", "auto", "--collisions", "rename", "-q", "-d", "out",
               "odd.img", "disk2.dat"},
              dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qvarctest::FilesUnder(dir / "out").size(), 4u) << r.err;
    // This message would appear if disk2.dat had been taken for a pattern to select members of
    // odd.img.
    EXPECT_EQ(r.err.find("no member matches"), std::string::npos) << r.err;
    r = Qvarc({"extract", "--offset", "auto", "--collisions", "rename", "-q", "-d", "only",
               "odd.img", "disk2.dat", "README.TXT"},
              dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qvarctest::FilesUnder(dir / "only").size(), 2u) << r.err;  // one per archive
    // A member named as archives are is a pattern when it selects one, also with a guessed
    // code page.
    r = Qvarc({"extract", "--codepage", "auto", "-q", "-d", "setup", "setup.exe", "_QVSETUP.EXE"},
              dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // With _QVSETUP.EXE read as a pattern, README.TXT is left out. Had it been read as a second
    // archive there would be no such file to open.
    EXPECT_EQ(qvarctest::FilesUnder(dir / "setup"), std::vector<std::string>{"_QVSETUP.EXE"})
        << r.err;
    // A search that finds nothing is a failure of the file and gives 2, not the 1 given for a
    // wrong command line.
    r = Qvarc({"list", "--offset", "auto", "notes.txt"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("anywhere"), std::string::npos) << r.err;
    // test --json names each member's status.
    r = Qvarc({"test", "--json", "setup.exe"}, dir.path());
    Save(dir / "test.json", r.out);
    EXPECT_EQ(JsonQuery(dir / "test.json", "[(m['name'], m['status']) for m in d['members']]"),
              "[('_QVSETUP.EXE', 'ok'), ('README.TXT', 'ok')]\n");
    // The two output forms exclude each other. Status 1 marks the command line as wrong, although
    // setup.exe itself is fine.
    EXPECT_EQ(Qvarc({"list", "--json", "--json-lines", "setup.exe"}, dir.path()).status, 1);
}

TEST(Collections, DigestsMatchPython) {
    ScratchDir dir;
    Bytes big(100000);
    // The term i / 300 shifts the pattern by one every 300 bytes, so the data does not simply
    // repeat every 256 bytes. For example, byte 300 is (2100 + 1) & 0xFF = 53.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>((i * 7 + i / 300) & 0xFF);
    const std::vector<std::pair<std::string, Bytes>> members = {
        {"EMPTY.TXT", {}}, {"A.TXT", BytesOf("abc")}, {"DIR\\BIG.BIN", big}};
    std::vector<writer::Member> list;
    for (const auto& [name, data] : members) {
        // The member is added before its data file is named, so list.size() counts from 1: data-1,
        // data-2 and data-3. The Python script's range(1, 4) depends on these numbers and on this
        // order.
        list.push_back(qvarctest::MakeMember(name, data, true));
        testsupport::WriteFile(dir / ("data-" + std::to_string(list.size())), data);
    }
    testsupport::WriteFile(dir / "a.qva", writer::BuildArchive(list));
    // --hash may be repeated, and each use adds a key to the member objects. The order given here
    // does not matter, since the query below picks the keys by name.
    qvarctest::Result r = Qvarc({"list", "--json", "--hash", "sha256", "--hash", "sha1", "--hash",
                                 "md5", "--hash", "crc32", "a.qva"},
                                dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    Save(dir / "list.json", r.out);
    // One line a member, digests separated by single spaces in the order sha256, sha1, md5, crc32.
    // %08x keeps leading zeros, which matters for the empty member: its CRC-32 is 0 and must read
    // 00000000.
    qvarctest::Result want = Python(
        "import hashlib, zlib, sys\n"
        "for i in range(1, 4):\n"
        "    b = open('data-%d' % i, 'rb').read()\n"
        "    print(hashlib.sha256(b).hexdigest(), hashlib.sha1(b).hexdigest(),\n"
        "          hashlib.md5(b).hexdigest(), '%08x' % zlib.crc32(b))\n",
        {}, dir.path());
    ASSERT_EQ(want.status, 0) << want.err;
    // The query joins the members with newlines and print adds the last one, so the text can be
    // compared with Python's own output as a whole, separators included.
    EXPECT_EQ(JsonQuery(dir / "list.json",
                        "'\\n'.join(' '.join(m[k] for k in ('sha256', 'sha1', 'md5', 'crc32')) "
                        "for m in d['members'])"),
              want.out);
    // test --hash puts each member's digest in its line; the text listing has a column.
    r = Qvarc({"test", "--hash", "md5", "a.qva"}, dir.path());
    EXPECT_EQ(r.status, 0);
    // The third line belongs to BIG.BIN. Its md5 comes after 64 digits of sha256, a space, 40
    // digits of sha1 and a space, so at position 106, and is 32 digits long.
    const std::string md5Big = qvarctest::Lines(want.out)[2].substr(64 + 1 + 40 + 1, 32);
    EXPECT_NE(r.out.find("DIR\\BIG.BIN: ok, md5 " + md5Big), std::string::npos) << r.out;
    r = Qvarc({"list", "--hash", "md5", "a.qva"}, dir.path());
    EXPECT_NE(r.out.find(md5Big), std::string::npos) << r.out;
    // An unknown digest name is refused as a wrong command line; it is not left out of the
    // listing.
    EXPECT_EQ(Qvarc({"list", "--hash", "sha512", "a.qva"}, dir.path()).status, 1);
}

TEST(Collections, ManifestNamesEveryDifference) {
    ScratchDir dir;
    std::vector<writer::Member> list = {qvarctest::MakeMember("A.TXT", BytesOf("alpha\n")),
                                        qvarctest::MakeMember("SUB\\B.TXT", BytesOf("beta\n")),
                                        qvarctest::MakeMember("C.TXT", BytesOf("gamma\n"))};
    testsupport::WriteFile(dir / "a.qva", writer::BuildArchive(list));
    // The manifest as sha256sum writes it over the extracted files.
    ASSERT_EQ(Qvarc({"extract", "-q", "-d", "out", "a.qva"}, dir.path()).status, 0);
    // sha256sum runs inside the extracted folder, so its lines hold relative names with forward
    // slashes. The member is called SUB\B.TXT, so the good manifest also tests that the two
    // separators are matched with each other.
    qvarctest::Result sums =
        qvarctest::QvarcAt("/usr/bin/sha256sum", {"A.TXT", "SUB/B.TXT", "C.TXT"}, dir / "out");
    ASSERT_EQ(sums.status, 0);
    Save(dir / "good.sha256", sums.out);
    qvarctest::Result r = Qvarc({"test", "--manifest", "good.sha256", "a.qva"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    // One wrong digest (A.TXT), one member missing from it (C.TXT), one entry the archive lacks.
    std::vector<std::string> lines = qvarctest::Lines(sums.out);
    // The digit is exchanged for one that surely differs: 0 becomes 1 and anything else becomes 0.
    // The line stays a well-formed sha256 entry, so it must be reported as a mismatch and not as a
    // bad manifest.
    lines[0][0] = lines[0][0] == '0' ? '1' : '0';
    // Replacing the line of C.TXT makes two differences at once: C.TXT has no entry left, and
    // EXTRA.TXT has no member. The 64 digits and two spaces keep the form sha256sum writes.
    lines[2] = std::string(64, 'e') + "  EXTRA.TXT";
    std::string bad;
    for (const std::string& l : lines) bad += l + "\n";
    Save(dir / "bad.sha256", bad);
    r = Qvarc({"test", "--manifest", "bad.sha256", "a.qva"}, dir.path());
    // The archive itself is sound; differences from the manifest alone are enough for status 2.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("A.TXT: sha256 differs from the manifest's"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("C.TXT: not in the manifest"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("EXTRA.TXT: in the manifest but not in the archive"), std::string::npos)
        << r.out;
    // The line of SUB\B.TXT was left untouched, so the text output must not name it among the
    // differences.
    EXPECT_EQ(r.out.find("SUB\\B.TXT:"), std::string::npos) << r.out;
    r = Qvarc({"test", "--json", "--manifest", "bad.sha256", "a.qva"}, dir.path());
    Save(dir / "bad.json", r.out);
    // Twelve characters are enough to tell the statuses apart. The members are in archive order,
    // A, SUB\B and C. EXTRA.TXT has no member object to carry a status, so it is named in the
    // manifest object's own list.
    EXPECT_EQ(
        JsonQuery(dir / "bad.json", "[m['status'][:12] for m in d['members']], d['manifest']"),
        "(['sha256 diffe', 'ok', 'not in the m'], {'mismatched': 1, 'not_in_manifest': 1, "
        "'missing_from_archive': ['EXTRA.TXT']})\n");

    // The JSON of list --json --hash is a manifest too; md5sum's lines (told by their length).
    r = Qvarc({"list", "--json", "--hash", "md5", "a.qva"}, dir.path());
    Save(dir / "list.json", r.out);
    EXPECT_EQ(Qvarc({"test", "--manifest", "list.json", "a.qva"}, dir.path()).status, 0);
    sums = qvarctest::QvarcAt("/usr/bin/md5sum", {"A.TXT", "SUB/B.TXT", "C.TXT"}, dir / "out");
    Save(dir / "good.md5", sums.out);
    EXPECT_EQ(Qvarc({"test", "--manifest", "good.md5", "a.qva"}, dir.path()).status, 0);
    Save(dir / "junk.txt", "this is no manifest\n");
    r = Qvarc({"test", "--manifest", "junk.txt", "a.qva"}, dir.path());
    // A manifest that cannot be read gives 1, not the 2 of a failed comparison, so a script can
    // tell a bad manifest from a bad archive.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line 1"), std::string::npos) << r.err;
}

// The setup member's kind of program, and whether the front can start it.
TEST(Collections, ProgramKindsAndWhoCanStartThem) {
    ScratchDir dir;
    // Behind the DOS header, "NE" marks a 16-bit Windows program, and PE with machine 0x8664 and
    // magic 0x20B marks a 64-bit one.
    const Bytes win16 = Executable("NE"), win64 = Executable("PE\0\0", 0x8664, 0x20B);
    struct Case {
        const char* name;
        Bytes front, setup;
        const char* program;
        bool canStart;
        const char* warning;
    } cases[] = {
        {"x64-win16", win64, win16, "win16", false,
         "64-bit Windows cannot start a 16-bit setup program"},
        {"x64-dos", win64, Executable("??"), "dos", false,
         "64-bit Windows cannot start a 16-bit setup program"},
        {"x64-win64", win64, win64, "win64", true, nullptr},
        {"win16-win64", win16, win64, "win64", false, "cannot start a 64-bit setup program"},
        {"win16-win32", win16, Executable("PE\0\0", 0x014C, 0x10B), "win32", true, nullptr},
        {"win16-other", win16, Executable("LE"), "other", true, nullptr},
        {"x64-none", win64, BytesOf("plain text"), "none", false, "no program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = std::string(c.name) + ".exe";
        // The installers stay in the folder after the loop, because the refront checks at the end
        // take two of them as input.
        testsupport::WriteFile(dir / file, writer::BuildInstaller(Archive(c.setup), c.front));
        qvarctest::Result r = Qvarc({"info", "--json", file}, dir.path());
        // An installer whose front cannot start its setup member gives 2, though the archive
        // inside it reads without error.
        EXPECT_EQ(r.status, c.canStart ? 0 : 2) << r.err;
        Save(dir / "info.json", r.out);
        EXPECT_EQ(JsonQuery(dir / "info.json", "d['setup']['program'], d['setup']['can_start']"),
                  "('" + std::string(c.program) + "', " + (c.canStart ? "True" : "False") + ")\n");
        r = Qvarc({"info", file}, dir.path());
        // The specific text is searched for where a warning is due. Elsewhere the prefix itself
        // must be absent, which also catches a warning about something else.
        if (c.warning != nullptr)
            EXPECT_NE(r.out.find(c.warning), std::string::npos) << r.out;
        else
            EXPECT_EQ(r.out.find("Warning:"), std::string::npos) << r.out;
        r = Qvarc({"list", "--json", file}, dir.path());
        std::vector<qvarctest::JsonMember> members = qvarctest::ParseJsonListing(r.out);
        ASSERT_EQ(members.size(), 2u);
        EXPECT_EQ(members[0].program, c.program);
        // README.TXT is no setup member, so its entry has no kind of program. ParseJsonListing
        // gives an empty string for that.
        EXPECT_EQ(members[1].program, "");
    }
    // refront warns as info does, and still writes.
    testsupport::WriteFile(dir / "front64.exe", win64);
    // The 64-bit setup member could not be started by its 16-bit front. With a 64-bit front it
    // can, so no warning is due.
    qvarctest::Result r = Qvarc(
        {"refront", "--launcher", "front64.exe", "win16-win64.exe", "-o", "new.exe"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("cannot start"), std::string::npos) << r.err;
    // Here the new front is 64-bit as the old one was, and the setup member is still a 16-bit
    // program. refront warns but returns 0, where info returns 2 for the same pairing.
    r = Qvarc({"refront", "--launcher", "front64.exe", "x64-win16.exe", "-o", "new16.exe"},
              dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("64-bit Windows cannot start a 16-bit setup program"), std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::exists(dir / "new16.exe"));
}

// Code pages by number and by name: a name written through pack comes back through list.
TEST(Collections, CodePagesByNumberAndNameRoundTrip) {
    // The pages are given as a bare number, with a cp or IBM prefix, and by name, so that each
    // spelling is tried by pack and by list. Each name holds letters outside ASCII, without which
    // the check against 1252 at the end of the loop could not tell the pages apart.
    struct Case {
        const char* codepage;
        const char* name;  // UTF-8
    } cases[] = {
        {"437", "Caf\xC3\xA9.txt"},
        {"737", "\xCE\x91\xCF\x81\xCF\x87\xCE\xB5\xCE\xAF\xCE\xBF.txt"},  // Αρχείο
        {"775", "\xC4\x84\xC5\xBEuolas.txt"},                             // Ąžuolas
        {"cp855", "\xD1\x92\xD0\xB0\xD0\xBA.txt"},                        // ђак
        {"IBM857", "\xC4\xB0stanbul.txt"},                                // İstanbul
        {"862", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.txt"},                  // שלום
        {"cp866", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt"},
        {"869", "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1.txt"},  // Αθήνα
        {"874", "\xE0\xB8\x81\xE0\xB8\x82.txt"},                  // กข
        {"SHIFT_JIS", "\xE8\xAA\xAC\xE6\x98\x8E.txt"},            // 説明
        {"GBK", "\xE8\xAF\xB4\xE6\x98\x8E.txt"},                  // 说明
        {"949", "\xED\x95\x9C\xEA\xB8\x80.txt"},                  // 한글
        {"BIG5", "\xE8\xAA\xAA\xE6\x98\x8E.txt"},                 // 說明
        {"windows-1253", "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1.txt"},
        {"1254", "\xC4\xB0zmir.txt"},
        {"1255", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.txt"},
        {"1256", "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85.txt"},  // سلام
        {"1257", "\xC4\x84\xC5\xBEuolas.txt"},
        {"1258", "\xC4\x82n \xC4\x90\xC3\xB4.txt"},  // Ăn Đô
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codepage);
        // A new folder for each case, so a.qva cannot be one left by the page before.
        ScratchDir dir;
        Save(dir / c.name, "x");
        qvarctest::Result r =
            Qvarc({"pack", "-q", "--codepage", c.codepage, "-o", "a.qva", c.name}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        r = Qvarc({"list", "--json", "--codepage", c.codepage, "a.qva"}, dir.path());
        std::vector<qvarctest::JsonMember> members = qvarctest::ParseJsonListing(r.out);
        ASSERT_EQ(members.size(), 1u) << r.err;
        // The name went from UTF-8 on disk to bytes of the page in the archive and back. Equality
        // means that both directions use the same table and that no letter was replaced on the
        // way.
        EXPECT_EQ(members[0].name, c.name);
        r = Qvarc({"list", "--json", "a.qva"}, dir.path());
        // Reading without the option must give another name, which shows that pack stored bytes of
        // the chosen page. For page 437, é is stored as 82, and 1252 reads 82 as a low quotation
        // mark.
        EXPECT_NE(qvarctest::ParseJsonListing(r.out)[0].name, c.name) << "read as 1252";
    }
    // A page to store names in is the user's to name: auto is for reading.
    ScratchDir dir;
    Save(dir / "a.txt", "x");
    qvarctest::Result r =
        Qvarc({"pack", "-q", "--codepage", "auto", "-o", "a.qva", "a.txt"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--codepage auto"), std::string::npos) << r.err;
    // The refusal comes before the output is created, so a failed pack leaves no file behind.
    EXPECT_FALSE(fs::exists(dir / "a.qva"));
}

// --codepage auto on names in a Cyrillic DOS page and in Japanese; plain names fall back to 1252.
TEST(Collections, CodePageAutoGuessesFromAllNames) {
    // `page` is the one pack stores `names` in, and `guessed` is what list must arrive at from the
    // stored bytes alone. The names of a case are packed into one archive, giving the detector
    // more text than a single name would.
    struct Case {
        const char* page;
        std::vector<std::string> names;
        const char* guessed;
    } cases[] = {
        {"866",
         {"\xD0\xA3\xD1\x81\xD1\x82\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBA\xD0\xB0 "
          "\xD0\xBF\xD1\x80\xD0\xBE\xD0\xB3\xD1\x80\xD0\xB0\xD0\xBC\xD0\xBC\xD1\x8B.txt",
          "\xD0\xA1\xD0\xBF\xD1\x80\xD0\xB0\xD0\xB2\xD0\xBE\xD1\x87\xD0\xBD\xD0\xB8\xD0\xBA "
          "\xD0\xBF\xD0\xBE\xD0\xBB\xD1\x8C\xD0\xB7\xD0\xBE\xD0\xB2\xD0\xB0\xD1\x82\xD0\xB5\xD0\xBB"
          "\xD1\x8F.hlp",
          "\xD0\x9E\xD0\xBF\xD0\xB8\xD1\x81\xD0\xB0\xD0\xBD\xD0\xB8\xD0\xB5 "
          "\xD0\xB8\xD0\xB7\xD0\xBC\xD0\xB5\xD0\xBD\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB9.doc"},
         "866"},
        {"932",
         {"\xE3\x82\xBB\xE3\x83\x83\xE3\x83\x88\xE3\x82\xA2\xE3\x83\x83\xE3\x83\x97.exe",
          "\xE8\xAA\xAC\xE6\x98\x8E\xE6\x9B\xB8.txt",
          "\xE4\xBD\xBF\xE7\x94\xA8\xE8\xA8\xB1\xE8\xAB\xBE\xE5\xA5\x91\xE7\xB4\x84\xE6\x9B\xB8."
          "txt",
          "\xE3\x81\x8A\xE8\xAA\xAD\xE3\x81\xBF\xE3\x81\x8F\xE3\x81\xA0\xE3\x81\x95\xE3\x81\x84."
          "txt"},
         "932"},
        // The detector answers ISO-8859-7 for these: the Windows page is meant.
        {"1253",
         {"\xCE\x9F\xCE\xB4\xCE\xB7\xCE\xB3\xCE\xAF\xCE\xB5\xCF\x82 "
          "\xCE\xB5\xCE\xB3\xCE\xBA\xCE\xB1\xCF\x84\xCE\xAC\xCF\x83\xCF\x84\xCE\xB1"
          "\xCF\x83\xCE\xB7\xCF\x82.txt",  // Οδηγίες εγκατάστασης
          "\xCE\xA0\xCF\x81\xCF\x8C\xCE\xB3\xCF\x81\xCE\xB1\xCE\xBC\xCE\xBC\xCE\xB1 "
          "\xCF\x81\xCF\x8D\xCE\xB8\xCE\xBC\xCE\xB9\xCF\x83\xCE\xB7\xCF\x82.exe",  // Πρόγραμμα
                                                                                   // ρύθμισης
          "\xCE\x92\xCE\xBF\xCE\xAE\xCE\xB8\xCE\xB5\xCE\xB9\xCE\xB1 \xCE\xB3\xCE\xB9\xCE\xB1 "
          "\xCF\x84\xCE\xBF \xCF\x80\xCF\x81\xCF\x8C\xCE\xB3\xCF\x81\xCE\xB1\xCE\xBC"
          "\xCE\xBC\xCE\xB1.hlp"},  // Βοήθεια για το πρόγραμμα
         "1253"},
        {"1252", {"README.TXT", "SETUP.INI"}, "1252"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        ScratchDir dir;
        std::vector<std::string> args = {"pack", "-q", "--codepage", c.page, "-o", "a.qva"};
        // The files are created under their UTF-8 names and passed as operands after the options,
        // so pack does the conversion to the page.
        for (const std::string& n : c.names) {
            Save(dir / n, "x");
            args.push_back(n);
        }
        ASSERT_EQ(Qvarc(args, dir.path()).status, 0);
        qvarctest::Result r = Qvarc({"list", "--json", "--codepage", "auto", "a.qva"}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        // The value is searched for without quotes, since the JSON gives the page as a number.
        // Standard error must name the guess too, so that a user of the text output learns of it.
        EXPECT_NE(r.out.find("\"codepage\": " + std::string(c.guessed)), std::string::npos);
        EXPECT_NE(r.err.find(c.guessed), std::string::npos) << r.err;
        std::vector<qvarctest::JsonMember> members = qvarctest::ParseJsonListing(r.out);
        ASSERT_EQ(members.size(), c.names.size());
        // Together with the count above this checks the converted names without depending on the
        // order of the members. A wrong guess would show as a name that is not in the list.
        for (const qvarctest::JsonMember& m : members)
            EXPECT_NE(std::find(c.names.begin(), c.names.end(), m.name), c.names.end()) << m.name;
    }
    // Greek in DOS page 737, which the detector does not know and takes for ISO-8859-2, whose
    // bytes 80 to 9F are control characters: no guess, said, and 1252.
    {
        ScratchDir dir;
        std::vector<std::string> args = {"pack", "-q", "--codepage", "737", "-o", "a.qva"};
        for (const char* n : {"\xCE\x9F\xCE\xB4\xCE\xB7\xCE\xB3\xCE\xAF\xCE\xB5\xCF\x82 "
                              "\xCE\xB5\xCE\xB3\xCE\xBA\xCE\xB1\xCF\x84\xCE\xAC\xCF\x83\xCF"
                              "\x84\xCE\xB1\xCF\x83\xCE\xB7\xCF\x82.txt",
                              "\xCE\x92\xCE\xBF\xCE\xAE\xCE\xB8\xCE\xB5\xCE\xB9\xCE\xB1 "
                              "\xCE\xB3\xCE\xB9\xCE\xB1 \xCF\x84\xCE\xBF \xCF\x80\xCF\x81\xCF"
                              "\x8C\xCE\xB3\xCF\x81\xCE\xB1\xCE\xBC\xCE\xBC\xCE\xB1.hlp"}) {
            Save(dir / n, "x");
            args.push_back(n);
        }
        ASSERT_EQ(Qvarc(args, dir.path()).status, 0);
        qvarctest::Result r = Qvarc({"list", "--json", "--codepage", "auto", "a.qva"}, dir.path());
        // Failing to guess is not an error: the listing is still made, with 1252, and the message
        // on standard error says why.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\"codepage\": 1252"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("too few or too plain"), std::string::npos) << r.err;
    }
}

}  // namespace

#ifdef QV_TEST_LIBARCHIVE
#include <archive.h>
#include <archive_entry.h>

namespace {

// An image of another format written by libarchive: `format` "iso9660" or "zip".
void WriteImage(const fs::path& path, const char* format,
                const std::vector<std::pair<std::string, Bytes>>& files) {
    // libarchive wants these calls in this order: set the format, open the output, write a header
    // and its data for each entry, close. ASSERT_ macros return from the function at once, which
    // is why this helper returns void.
    struct archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_by_name(a, format), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& [name, data] : files) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        // The header goes out before the data, so the size, type and permissions have to be set on
        // the entry by then.
        archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
        // The call returns the number of bytes taken. Comparing it with the size also catches a
        // short write, not just a negative error code.
        ASSERT_EQ(archive_write_data(a, data.data(), data.size()),
                  static_cast<la_ssize_t>(data.size()));
        archive_entry_free(e);
    }
    // Closing writes what can be known only at the end, such as the central directory of a zip, so
    // the image is complete only after this call.
    archive_write_close(a);
    archive_write_free(a);
}

// scan over a mixed folder, images included; every find read back by the name scan gives it.
TEST(Collections, ScanFindsArchivesInFoldersAndImages) {
    ScratchDir dir;
    // fs::rename does not create folders, so both levels must exist before the files are moved in.
    fs::create_directories(dir / "tree" / "disk2");
    // MixedFolder writes to the top of the scratch folder. The loop below moves its files into
    // tree, odd.bin one level deeper, so that the output files saved beside tree are not scanned
    // themselves.
    MixedFolder(dir);
    for (const char* f : {"bare.qva", "setup.exe", "odd.bin", "other.exe", "cut.exe", "notes.txt"})
        fs::rename(dir / f, dir / "tree" / (std::string(f) == "odd.bin" ? "disk2/odd.bin" : f));
    const Bytes installer = testsupport::ReadFile(dir / "tree" / "setup.exe");
    // The image has a README.TXT of its own whose text differs from the one in the installer's
    // archive. The extraction below can tell from it which of the two was read.
    WriteImage(dir / "tree" / "cd.iso", "iso9660",
               {{"SETUP/SETUP.EXE", installer}, {"README.TXT", BytesOf("hello\n")}});
    WriteImage(dir / "tree" / "disk2" / "set.zip", "zip",
               {{"a/INSTALL.EXE", installer}, {"b.txt", BytesOf("b\n")}});
    // A link that leads out of the scanned folder. None of the expected results below has an entry
    // for it.
    fs::create_symlink("/etc/passwd", dir / "tree" / "outside");

    qvarctest::Result r = Qvarc({"scan", "--json", "tree"}, dir.path());
    EXPECT_EQ(r.status, 2) << r.err;  // the cut installer is damaged
    Save(dir / "scan.json", r.out);
    // A plain scan names neither odd.bin, which needs --offset auto, nor the installers in the
    // images, which need --deep. notes.txt and other.exe are passed over without an error object,
    // unlike in list, where the user named them.
    EXPECT_EQ(JsonQuery(dir / "scan.json", "[(x['file'], x['archive_offset']) for x in d]"),
              "[('tree/bare.qva', 0), ('tree/cut.exe', 8480), ('tree/setup.exe', 8480)]\n");

    r = Qvarc({"scan", "--deep", "--offset", "auto", "-j", "3", "--json", "tree"}, dir.path());
    EXPECT_EQ(r.status, 2) << r.err;
    Save(dir / "deep.json", r.out);
    // A file in an image is written as the image's path, "!/" and the path inside it. The entries
    // are in order of their paths, with disk2 between cut.exe and setup.exe, even though three
    // jobs ran at once.
    const std::string all =
        "[('tree/bare.qva', 0, 'win32'), ('tree/cd.iso!/SETUP/SETUP.EXE', 8480, 'win32'), "
        "('tree/cut.exe', 8480, 'win32'), ('tree/disk2/odd.bin', 777, 'win32'), "
        "('tree/disk2/set.zip!/a/INSTALL.EXE', 8480, 'win32'), ('tree/setup.exe', 8480, "
        "'win32')]\n";
    EXPECT_EQ(JsonQuery(dir / "deep.json",
                        "[(x['file'], x['archive_offset'], x['setup']['program']) for x in d]"),
              all);
    // The same order with one job and with eight; JSON lines one a line.
    r = Qvarc({"scan", "--deep", "--offset", "auto", "--json-lines", "tree"}, dir.path());
    // Six lines for the six finds above: again one object a line, with no line for the surrounding
    // list.
    EXPECT_EQ(qvarctest::Lines(r.out).size(), 6u) << r.out;
    EXPECT_EQ(
        Qvarc({"scan", "--deep", "--offset", "auto", "-j", "8", "--json", "tree"}, dir.path()).out,
        Qvarc({"scan", "--deep", "--offset", "auto", "--json", "tree"}, dir.path()).out);

    // list, test, info and extract take the names scan gives.
    for (const char* name : {"tree/cd.iso!/SETUP/SETUP.EXE", "tree/disk2/set.zip!/a/INSTALL.EXE"}) {
        SCOPED_TRACE(name);
        // Status 0 means that the member was read out of the image complete, since test decodes
        // the archive's contents.
        EXPECT_EQ(Qvarc({"test", name}, dir.path()).status, 0);
        r = Qvarc({"info", "--json", name}, dir.path());
        Save(dir / "info.json", r.out);
        EXPECT_EQ(JsonQuery(dir / "info.json", "d['file'], d['setup']['program']"),
                  "('" + std::string(name) + "', 'win32')\n");
        r = Qvarc({"list", "--json", name}, dir.path());
        EXPECT_EQ(qvarctest::ParseJsonListing(r.out).size(), 2u);
        // Both rounds extract to the same folder. Removing it first keeps the second check from
        // passing on the file left by the first.
        fs::remove_all(dir / "out");
        EXPECT_EQ(Qvarc({"extract", "-q", "-d", "out", name, "README.TXT"}, dir.path()).status, 0);
        // "read me" is the text in the installer's archive. The ISO's own README.TXT says "hello",
        // so reading the wrong level would fail here.
        EXPECT_EQ(testsupport::ReadFile(dir / "out" / "README.TXT"), BytesOf("read me\n"));
    }
    // The image opens but has no such file. That counts as a wrong name on the command line, hence
    // 1, and the message gives the inner name.
    r = Qvarc({"list", "tree/cd.iso!/NOPE.EXE"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no file NOPE.EXE"), std::string::npos) << r.err;
    EXPECT_EQ(Qvarc({"scan", "-j", "0", "tree"}, dir.path()).status, 1);
    EXPECT_EQ(Qvarc({"scan", "missing"}, dir.path()).status, 1);

    // An image cut short is named, not passed over; what could be read of it is reported.
    Bytes zip = testsupport::ReadFile(dir / "tree" / "disk2" / "set.zip");
    // Half of a zip has lost the central directory at its end, so the reader meets the damage
    // however far it gets through the entries.
    zip.resize(zip.size() / 2);
    fs::create_directories(dir / "cut");
    testsupport::WriteFile(dir / "cut" / "set.zip", zip);
    r = Qvarc({"scan", "--deep", "--json", "cut"}, dir.path());
    EXPECT_NE(r.status, 0) << r.err;
    Save(dir / "cut.json", r.out);
    // Objects without "error" are filtered out, because how much can be read before the cut is
    // left open. The error must carry the name of the image itself, without an inner path.
    EXPECT_EQ(JsonQuery(dir / "cut.json", "[x['file'] for x in d if 'error' in x]"),
              "['cut/set.zip']\n");
    EXPECT_NE(r.err.find("cut/set.zip: "), std::string::npos) << r.err;
}

}  // namespace
#endif

namespace {

// extract --front and --trailing keep the bytes around the archive; --keep-broken keeps what
// decoded soundly of a damaged member; without it nothing of it is left, no folder either.
TEST(Collections, ExtractKeepsFrontTrailingAndBrokenMembers) {
    ScratchDir dir;
    Bytes big(100000);
    // The multiplication scatters the values, so a block salvaged from the wrong place would not
    // match. The data is the same on every run; byte 1, for instance, is 187.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    const Bytes archive =
        writer::BuildArchive({qvarctest::MakeMember("A.TXT", BytesOf("alpha\n")),
                              qvarctest::MakeMember("DEEP\\ER\\BIG.BIN", big, false)});
    Bytes stub = Executable("NE");
    Bytes installer = writer::BuildInstaller(archive, stub);
    // Taken from the finished installer and not from `stub`, which is only 192 bytes long: --front
    // saves everything up to the archive, including what lies between the stub and
    // QV_INSTALLER_OFFSET.
    const Bytes front(installer.begin(), installer.begin() + QV_INSTALLER_OFFSET);
    // Four bytes after the end of the archive, which --trailing must save exactly. They are
    // counted again where the file is cut below.
    installer.insert(installer.end(), {'T', 'A', 'I', 'L'});
    testsupport::WriteFile(dir / "i.exe", installer);
    qvarctest::Result r = Qvarc(
        {"extract", "-q", "-d", "out", "--front", "front.bin", "--trailing", "tail.bin", "i.exe"},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testsupport::ReadFile(dir / "front.bin"), front);
    EXPECT_EQ(testsupport::ReadFile(dir / "tail.bin"), BytesOf("TAIL"));
    // An existing FILE is replaced as pack's output is; several archives are refused.
    r = Qvarc({"extract", "-q", "-d", "out2", "--front", "front.bin", "i.exe", "i.exe"},
              dir.path());
    EXPECT_EQ(r.status, 1);

    // Cut inside the stored member: its blocks within the file are sound.
    Bytes cut(installer.begin(), installer.end() - 40004);
    testsupport::WriteFile(dir / "cut.exe", cut);
    r = Qvarc({"extract", "-q", "-d", "plain", "cut.exe"}, dir.path());
    EXPECT_EQ(r.status, 2);
    // The sound member is still extracted when a later one is damaged; the status of 2 tells of
    // the loss.
    EXPECT_EQ(qvarctest::FilesUnder(dir / "plain"), std::vector<std::string>{"A.TXT"});
    EXPECT_FALSE(fs::exists(dir / "plain" / "DEEP")) << "no empty folder for the damaged member";
    r = Qvarc({"extract", "-q", "--keep-broken", "-d", "kept", "cut.exe"}, dir.path());
    // Keeping the sound part does not make the member good, so the status stays 2 and the message
    // calls it BROKEN.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("DEEP\\ER\\BIG.BIN: BROKEN"), std::string::npos) << r.err;
    const Bytes salvaged = testsupport::ReadFile(dir / "kept" / "DEEP" / "ER" / "BIG.BIN");
    ASSERT_GT(salvaged.size(), 0u);
    // These bounds are ASSERTs because the std::equal below takes no end for `big` and reads as
    // many bytes from it as `salvaged` has. They also rule out an empty file, which would compare
    // equal to anything, and a file padded to full length.
    ASSERT_LT(salvaged.size(), big.size());
    // What was kept must be an exact beginning of the original, with no gap or garbage in it.
    EXPECT_TRUE(std::equal(salvaged.begin(), salvaged.end(), big.begin()));
    r = Qvarc({"extract", "-q", "--trailing", "t2.bin", "-d", "x", "cut.exe"}, dir.path());
    EXPECT_EQ(r.status, 2);
    // The file ends before its archive does, so nothing can trail it. No output may be created
    // then, not even an empty one.
    EXPECT_FALSE(fs::exists(dir / "t2.bin"));
}

}  // namespace
