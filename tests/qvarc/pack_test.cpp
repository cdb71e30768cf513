// SPDX-License-Identifier: MIT
// pack on real trees: names it cannot store, twins in case, links, dates out of the DOS range,
// -C, NAME=PATH, --exclude, -T, --date and SOURCE_DATE_EPOCH.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "qvarc/qvarc_run.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using qvarctest::Qvarc;
using testsupport::ScratchDir;

void SetTime(const fs::path& path, std::time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::time_t Local(int year, int month, int day) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// The names of `qvarc list -1`.
std::vector<std::string> Names(const fs::path& dir, const std::string& archive,
                               const std::string& codepage = "1252") {
    qvarctest::Result r = Qvarc({"list", "-1", "--codepage", codepage, archive}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return qvarctest::Lines(r.out);
}

// One SOURCE_DATE_EPOCH for the runs of a scope.
class Epoch {
  public:
    explicit Epoch(const char* value) { setenv("SOURCE_DATE_EPOCH", value, 1); }
    ~Epoch() { unsetenv("SOURCE_DATE_EPOCH"); }
};

// A tree as users have them: names Windows-1252 cannot hold, one with a colon and one with a
// tab, twins in case, links to a file and to a folder, a date of 1975.
class Tree : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir / "tree" / "docs");
        fs::create_directories(dir / "tree" / ".git");
        for (const char* name : {"Index.html", "index.html", "a:b.txt", "t\tab.txt",
                                 "\xD0\x9F\xD1\x80\xD0\xB8.txt", "\xE6\x97\xA5\xE6\x9C\xAC.txt",
                                 "\xF0\x9F\x98\x80.txt", "docs/old.txt", ".git/config"})
            testsupport::WriteFile(dir / "tree" / name, testsupport::BytesOf(name));
        SetTime(dir / "tree" / "docs" / "old.txt", Local(1975, 5, 5));
        fs::create_symlink("Index.html", dir / "tree" / "link.html");
        fs::create_directory_symlink("docs", dir / "tree" / "linkdir");
    }
    ScratchDir dir;
};

TEST_F(Tree, KeepGoingSkipsWhatCannotBeStoredAndWarnsOfTheRest) {
    qvarctest::Result all = Qvarc({"pack", "-q", "-o", "all.qva", "-C", "tree", "."}, dir.path());
    EXPECT_EQ(all.status, 1);
    EXPECT_FALSE(fs::exists(dir / "all.qva"));  // all or nothing without --keep-going
    EXPECT_NE(all.err.find("qvarc: a:b.txt: refused: the name holds a \":\"\n"), std::string::npos)
        << all.err;
    EXPECT_NE(all.err.find("nothing written"), std::string::npos);

    qvarctest::Result r =
        Qvarc({"pack", "-q", "--keep-going", "-o", "a.qva", "-C", "tree", "--exclude", ".git", "."},
              dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Names(dir.path(), "a.qva"),
              (std::vector<std::string>{"Index.html", "docs\\old.txt", "index.html"}));
    for (const std::string& said : {
             std::string("qvarc: a:b.txt: skipped: the name holds a \":\"\n"),
             std::string("qvarc: t\\x09ab.txt: skipped: the name holds a control character\n"),
             std::string("qvarc: \xF0\x9F\x98\x80.txt: skipped: the name cannot be written in "
                         "Windows-1252"),
             std::string("qvarc: \xE6\x97\xA5\xE6\x9C\xAC.txt: skipped: "),
             std::string("qvarc: \xD0\x9F\xD1\x80\xD0\xB8.txt: skipped: "),
             std::string("qvarc: warning: Index.html and index.html differ only in case"),
             std::string("qvarc: warning: link.html: skipped: a symbolic link"),
             std::string("qvarc: warning: linkdir: skipped: a symbolic link"),
             std::string("qvarc: warning: docs\\old.txt: a date before 1980, stored as "
                         "1980-01-01 00:00:00\n"),
         })
        EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
    EXPECT_EQ(r.err.find('\t'), std::string::npos);
    qvarctest::Result listing = Qvarc({"list", "a.qva"}, dir.path());
    EXPECT_NE(listing.out.find("1980-01-01 00:00:00   docs\\old.txt"), std::string::npos)
        << listing.out;

    // With --follow-links a link is a member too; code page 1251 takes the Cyrillic name.
    r = Qvarc(
        {"pack", "-q", "--keep-going", "--follow-links", "--codepage", "1251", "-o", "l.qva", "-C",
         "tree", "--exclude", ".GIT", "--exclude", "?ndex.html", "--exclude", "linkdir", "."},
        dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(
        Names(dir.path(), "l.qva", "1251"),
        (std::vector<std::string>{"docs\\old.txt", "link.html", "\xD0\x9F\xD1\x80\xD0\xB8.txt"}));
}

TEST_F(Tree, NamesFromOperandsListsAndPairs) {
    testsupport::WriteFile(dir / "list.txt",
                           testsupport::BytesOf("docs/old.txt\r\n\nIndex.html\n"));
    testsupport::WriteFile(dir / "x=y.txt", testsupport::BytesOf("eq"));
    const std::string absolute = (dir / "tree" / "docs" / "old.txt").string();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> names;
    } cases[] = {
        {{"-C", "tree", "-T", "list.txt"}, {"docs\\old.txt", "Index.html"}},
        {{"-C", "tree", "docs"}, {"docs\\old.txt"}},
        {{"tree/docs"}, {"tree\\docs\\old.txt"}},
        {{"SETUP/README.TXT=tree/docs/old.txt", "x=y.txt"}, {"SETUP\\README.TXT", "x=y.txt"}},
        {{"NEW.TXT=" + absolute}, {"NEW.TXT"}},
        {{"-C", "tree", "D=docs"}, {"D\\old.txt"}},
        {{"-C", "tree", "--exclude", "docs", "--exclude", "*.html", "--exclude", "*.git", "."}, {}},
    };
    int k = 0;
    for (const Case& c : cases) {
        const std::string out = "o" + std::to_string(k++) + ".qva";
        std::vector<std::string> args = {"pack", "-q", "--keep-going", "-o", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        qvarctest::Result r = Qvarc(args, dir.path());
        if (c.names.empty()) {
            EXPECT_NE(r.err.find("no files to pack"), std::string::npos) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 0) << c.args.back() << r.err;
        EXPECT_EQ(Names(dir.path(), out), c.names) << c.args.back();
    }
    qvarctest::Result input = qvarctest::QvarcWithInput(
        {"pack", "-q", "-o", "in.qva", "-C", "tree", "-T", "-"}, dir.path(), "Index.html\n");
    EXPECT_EQ(input.status, 0) << input.err;
    EXPECT_EQ(Names(dir.path(), "in.qva"), std::vector<std::string>{"Index.html"});
    for (const std::vector<std::string>& wrong : std::vector<std::vector<std::string>>{
             {"../up=tree/docs/old.txt"}, {"-C", "nowhere", "x"}, {"-T", "missing.txt"}}) {
        std::vector<std::string> args = {"pack", "-q", "-o", "w.qva"};
        args.insert(args.end(), wrong.begin(), wrong.end());
        EXPECT_EQ(Qvarc(args, dir.path()).status, 1) << wrong.back();
        EXPECT_FALSE(fs::exists(dir / "w.qva"));
    }
}

// Two packs of one tree whose files were touched between them give the same bytes under
// SOURCE_DATE_EPOCH; --date sets every date, and is held at the epoch too.
TEST_F(Tree, SourceDateEpochMakesPacksReproducible) {
    const std::vector<std::string> pack = {"pack", "-q",        "--keep-going", "-C",
                                           "tree", "--exclude", ".git",         "."};
    auto packAs = [&](const std::string& out) {
        std::vector<std::string> args = pack;
        args.insert(args.begin() + 1, {"-o", out});
        qvarctest::Result r = Qvarc(args, dir.path());
        EXPECT_EQ(r.status, 1) << r.err;  // the names it skips
        return testsupport::ReadFile(dir / out);
    };
    std::vector<uint8_t> first, second;
    {
        Epoch epoch("1700000000");  // 2023-11-14
        first = packAs("one.qva");
        SetTime(dir / "tree" / "Index.html", Local(2030, 1, 2));
        SetTime(dir / "tree" / "index.html", Local(2025, 6, 7));
        second = packAs("two.qva");
    }
    EXPECT_EQ(first, second);
    EXPECT_NE(packAs("three.qva"), second);  // without it the times count

    for (const char* when : {"2001-02-03T04:05:06", "2024-02-29 04:05:06", "2000-02-29 04:05:06"}) {
        qvarctest::Result dated =
            Qvarc({"pack", "-q", "-o", "d.qva", "--date", when, "tree/Index.html"}, dir.path());
        EXPECT_EQ(dated.status, 0) << when << dated.err;
        std::string shown = when;
        shown[10] = ' ';
        EXPECT_NE(Qvarc({"list", "d.qva"}, dir.path()).out.find(shown), std::string::npos) << when;
    }
    {
        Epoch epoch("946684800");  // 2000-01-01 UTC: later dates are held there
        ASSERT_EQ(Qvarc({"pack", "-q", "-o", "e.qva", "--date", "@1700000000", "tree/Index.html"},
                        dir.path())
                      .status,
                  0);
    }
    qvarctest::Result listing = Qvarc({"list", "e.qva"}, dir.path());
    EXPECT_TRUE(listing.out.find("1999-12-31") != std::string::npos ||
                listing.out.find("2000-01-01") != std::string::npos)
        << listing.out;
    for (const char* wrong : {"2001-02-30x", "yesterday", "@", "2001-13-01 00:00:00",
                              "2023-02-29 00:00:00", "2001-04-31T12:00:00", "1900-02-29 00:00:00"})
        EXPECT_EQ(
            Qvarc({"pack", "-q", "-o", "f.qva", "--date", wrong, "tree/Index.html"}, dir.path())
                .status,
            1)
            << wrong;
}

}  // namespace
