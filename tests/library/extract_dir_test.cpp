// SPDX-License-Identifier: MIT
// The library's extraction into a folder: names checked, what stands in the way kept, older
// files replaced only by whole new ones, nothing outside the folder touched while the folder
// changes under the call, and two calls into one folder losing nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "quorvane/quorvane.h"
#include "support/test_support.h"
#include "tools/writer/writer.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::BytesOf;
using testsupport::ScratchDir;

// Builds archives in memory, extracts them into a scratch folder and compares three accounts of
// the outcome: the call's result and report, what the callbacks were told, and what is then on
// disk. Archive holds the open handle, Extract runs the call with OnDone filling a Heard, and
// LeftOvers looks for temporary files that stayed behind. Members are known by their index, so the
// order in which a test adds them is the order in which it reads the results. The fixed date set
// here is checked later as the time of an extracted file.
writer::Member MemberOf(const std::string& name, const std::string& text) {
    writer::Member m;
    m.name = name;
    m.dateTime = writer::DosDateTime(1996, 5, 5, 13, 32, 42);
    m.data = BytesOf(text);
    return m;
}

// An archive in memory, open for as long as the object lives.
class Archive {
  public:
    explicit Archive(const std::vector<writer::Member>& members)
        : bytes_(writer::BuildArchive(members)) {
        EXPECT_EQ(qv_open_memory(bytes_.data(), bytes_.size(), nullptr, &archive_), QV_OK);
    }
    // Runs before bytes_ is destroyed, so the handle is closed while the memory it was opened on
    // still exists.
    ~Archive() { qv_archive_close(archive_); }
    qv_archive* get() const { return archive_; }

  private:
    Bytes bytes_;
    qv_archive* archive_ = nullptr;
};

// What the `done` callback heard, member by member.
struct Heard {
    qv_archive* archive;
    std::map<size_t, std::pair<std::string, qv_error>> results;  // path and result
    // Holds failures only. Reading a member that went well through [] adds an empty string, which
    // the tests take as no detail.
    std::map<size_t, std::string> details;
};

// The detail is copied here, inside the callback, because after the call the archive gives the
// first failure's alone. Returning 0 lets the call go on to the members that follow.
int OnDone(void* user, size_t index, const char* path, qv_error result) {
    auto* heard = static_cast<Heard*>(user);
    heard->results[index] = {path, result};
    if (result != QV_OK) heard->details[index] = qv_archive_error_detail(heard->archive);
    return 0;
}

// Without a Heard no callback is installed. With one, its archive pointer is filled in here, so
// callers can pass an empty one; tests that set other options do this by hand.
qv_error Extract(const Archive& archive, const fs::path& dir, qv_overwrite overwrite,
                 Heard* heard = nullptr, qv_dir_report* report = nullptr) {
    qv_dir_options options;
    qv_dir_options_init(&options);
    options.overwrite = overwrite;
    if (heard != nullptr) {
        heard->archive = archive.get();
        options.done = OnDone;
        options.user = heard;
    }
    return qv_extract_to_dir(archive.get(), dir.c_str(), &options, report);
}

// Names of the new files a call makes before it renames them.
std::vector<std::string> LeftOvers(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // With 0 as the position, rfind can match only at the start of the name, so a name with
        // .qv- further in does not count.
        if (entry.path().filename().string().rfind(".qv-", 0) == 0) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// Tests compare the whole sentence and not a part of it, so a change of the library's wording has
// to be made here too.
constexpr const char* Device =
    "the name has a device name part (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, CONIN$ or "
    "CONOUT$)";

TEST(ExtractDir, NamesThatLeaveTheFolderAreRefusedWithTheirReason) {
    // The order matters twice: the first entry's reason is expected as the detail of the whole
    // call, and an entry's place is its member index. Where a name breaks several rules the table
    // fixes which one is reported: a/../../evil.txt is refused for its "/", not for its "..". One
    // letter before a colon reads as a drive (x:y), two do not (ab:c). The name with a zero byte
    // gives its length, 8, as a C string would end after "ok".
    const std::pair<std::string, const char*> refused[] = {
        {"", "the member has no name"},
        {"\\abs.txt", "the name is an absolute path"},
        {"/abs.txt", "the name is an absolute path"},
        {"C:\\x.txt", "the name starts with a drive letter"},
        {"c:x.txt", "the name starts with a drive letter"},
        {"..\\evil.txt", "the name has a \"..\" part"},
        {"a\\..\\..\\evil.txt", "the name has a \"..\" part"},
        {"..", "the name has a \"..\" part"},
        {"a\\.\\b.txt", "the name has a \".\" part"},
        {".", "the name has a \".\" part"},
        {"a\\\\b.txt", "the name has an empty part"},
        {"dir\\", "the name has an empty part"},
        {"a/../../evil.txt", "the name holds a \"/\""},
        {"a\\b/c", "the name holds a \"/\""},
        {"x:y", "the name starts with a drive letter"},
        {"ab:c", "the name holds a \":\""},
        {std::string("ok\0\\..\\x", 8), "the name holds a zero byte"},
        {"CON", Device},
        {"nul.txt", Device},
        {"Aux.Tar.Gz", Device},
        {"prn ", Device},
        {"COM1.LOG", Device},
        {"lpt9", Device},
        {"sub\\COM3\\x.txt", Device},
        {"LPT\xB3", Device},  // LPT and a superscript 3
    };
    // Near misses that must pass: parts with dots that are not exactly "." or "..", device names
    // with more letters or digits, and a device name used as the extension (x.con). The second
    // value is the path on disk, where the bytes 0xE9 and 0x80 have become an accented e and the
    // euro sign, as in Windows-1252.
    const std::pair<std::string, std::string> accepted[] = {
        {"a.txt", "a.txt"},
        {"DATA\\TABLE.DAT", "DATA/TABLE.DAT"},
        {"...", "..."},
        {"..a\\b..", "..a/b.."},
        {"a b\\c d", "a b/c d"},
        {"caf\xE9\\x", "caf\xC3\xA9/x"},  // beyond ASCII: the UTF-8 form
        {"\x80uro", "\xE2\x82\xACuro"},
        {"CONSOLE", "CONSOLE"},
        {"COM10.TXT", "COM10.TXT"},
        {"LPT10", "LPT10"},
        {"x.con", "x.con"},
        {"NUL_\\AUXX", "NUL_/AUXX"},
    };
    // Refused members go in first and accepted ones after them, so the index i below can run on
    // from one loop to the next.
    std::vector<writer::Member> members;
    for (const auto& [name, why] : refused) members.push_back(MemberOf(name, "evil"));
    for (const auto& [name, path] : accepted) members.push_back(MemberOf(name, "fine " + name));
    Archive archive(members);

    ScratchDir dir;
    // Two levels down, so that an escape is still caught: ..\evil.txt and a\..\..\evil.txt would
    // both land in outer, which the listing of the whole scratch folder below would show.
    fs::create_directories(dir / "outer" / "out");
    Heard heard;
    qv_dir_report report{};
    EXPECT_EQ(Extract(archive, dir / "outer" / "out", QV_OVERWRITE_NEVER, &heard, &report),
              QV_ERR_UNSAFE_NAME);
    // The call's detail is its first failure's, though later members went well.
    EXPECT_STREQ(qv_archive_error_detail(archive.get()), refused[0].second);
    EXPECT_EQ(report.extracted, std::size(accepted));
    EXPECT_EQ(report.failed, std::size(refused));
    size_t i = 0;
    for (const auto& [name, why] : refused) {
        EXPECT_EQ(heard.results[i].second, QV_ERR_UNSAFE_NAME) << i;
        EXPECT_EQ(heard.details[i], why) << i;
        ++i;
    }
    std::vector<std::string> expected;
    for (const auto& [name, path] : accepted) {
        EXPECT_EQ(heard.results[i].first, path);
        EXPECT_EQ(heard.results[i].second, QV_OK) << path;
        EXPECT_EQ(testsupport::ReadFile(dir / "outer" / "out" / path), BytesOf("fine " + name));
        expected.push_back("outer/out/" + path);
        ++i;
    }
    // Lists from the scratch folder and not from out, so a stray file anywhere in it breaks the
    // comparison. Both lists are sorted, since directory order is not fixed.
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), dir.path()));
    }
    std::sort(files.begin(), files.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);
}

// A caller's path for a member is refused with its own reason too; the stored name is checked
// first, so that a member refused for its name is refused for that whatever path it was given.
TEST(ExtractDir, GivenPathsAreRefusedWithTheirReason) {
    struct Case {
        std::string stored;
        std::string given;
        const char* why;  // null: extracted
    } cases[] = {
        {"A.TXT", "a/b.txt", nullptr},
        {"A.TXT", "", "the path given for the member is empty"},
        {"A.TXT", "/abs.txt", "the path given for the member is an absolute path"},
        {"A.TXT", "C:/x.txt", "the path given for the member starts with a drive letter"},
        {"A.TXT", "a//b.txt", "the path given for the member has an empty part"},
        {"A.TXT", "a/", "the path given for the member has an empty part"},
        {"A.TXT", "./b.txt", "the path given for the member has a \".\" part"},
        {"A.TXT", "a/../../b.txt", "the path given for the member has a \"..\" part"},
        {"A.TXT", "a\\b.txt", "the path given for the member holds a \"\\\""},
        {"A.TXT", "a/b:c", "the path given for the member holds a \":\""},
        {"A.TXT", "a/con.txt",
         "the path given for the member has a device name part (CON, PRN, AUX, NUL, COM0 to COM9, "
         "LPT0 to LPT9, CONIN$ or CONOUT$)"},
        {"A.TXT", "Lpt1/b.txt",
         "the path given for the member has a device name part (CON, PRN, AUX, NUL, COM0 to COM9, "
         "LPT0 to LPT9, CONIN$ or CONOUT$)"},
        {"..\\A.TXT", "fine.txt", "the name has a \"..\" part"},
        {"NUL", "fine.txt", Device},
        {"\\A.TXT", "..", "the name is an absolute path"},
    };
    std::vector<writer::Member> members;
    std::vector<size_t> indexes;
    // Runs parallel to indexes: paths[k] is for member indexes[k]. The pointers lead into the
    // strings of cases, so the loop must take each case by reference; a copy would be gone before
    // the call.
    std::vector<const char*> paths;
    for (const Case& c : cases) {
        indexes.push_back(members.size());
        members.push_back(MemberOf(c.stored, "x"));
        paths.push_back(c.given.c_str());
    }
    Archive archive(members);
    ScratchDir dir;
    Heard heard;
    heard.archive = archive.get();
    qv_dir_options options;
    qv_dir_options_init(&options);
    options.members = indexes.data();
    options.member_count = indexes.size();
    options.paths = paths.data();
    options.done = OnDone;
    options.user = &heard;
    EXPECT_EQ(qv_extract_to_dir(archive.get(), dir.path().c_str(), &options, nullptr),
              QV_ERR_UNSAFE_NAME);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // The callback gets the given path as it was, even when that path is the reason for the
        // refusal.
        EXPECT_EQ(heard.results[i].first, c.given) << i;
        EXPECT_EQ(heard.results[i].second, c.why == nullptr ? QV_OK : QV_ERR_UNSAFE_NAME) << i;
        if (c.why != nullptr) {
            EXPECT_EQ(heard.details[i], c.why) << i;
        }
    }
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), dir.path()));
    }
    EXPECT_EQ(files, std::vector<std::string>{"a/b.txt"});
}

// Each case extracts two members: X, index 0, and D\Y, index 1. An obstacle stands either at X
// itself or at D, the folder Y needs.
TEST(ExtractDir, WhatStandsInTheWayIsKeptAndOnlyRegularFilesAreReplaced) {
    ScratchDir dir;
    fs::create_directories(dir / "outside");
    testsupport::WriteFile(dir / "outside" / "victim", BytesOf("keep"));
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> prepare;  // makes out/X
        qv_overwrite overwrite;
        qv_error result;
        std::string detail;  // part of the detail
        const char* after;   // out/X's content afterwards, or null: not a regular file
    } cases[] = {
        {"new name", [](const fs::path&) {}, QV_OVERWRITE_NEVER, QV_OK, "", "new"},
        {"file, never", [](const fs::path& x) { testsupport::WriteFile(x, BytesOf("old")); },
         QV_OVERWRITE_NEVER, QV_ERR_EXISTS, "a file of that name exists: X", "old"},
        {"file, always", [](const fs::path& x) { testsupport::WriteFile(x, BytesOf("old")); },
         QV_OVERWRITE_ALWAYS, QV_OK, "", "new"},
        {"read-only file, always",
         [](const fs::path& x) {
             testsupport::WriteFile(x, BytesOf("old"));
             // Replacing works by renaming, which on POSIX needs the right to write to the folder
             // and not to the old file.
             fs::permissions(x, fs::perms::owner_read);
         },
         QV_OVERWRITE_ALWAYS, QV_OK, "", "new"},
        {"symbolic link, always",
         [&](const fs::path& x) { fs::create_symlink(dir / "outside" / "victim", x); },
         QV_OVERWRITE_ALWAYS, QV_ERR_EXISTS, "a symbolic link is in the way: X", nullptr},
        {"dangling link, always",
         [&](const fs::path& x) { fs::create_symlink(dir / "outside" / "planted", x); },
         QV_OVERWRITE_ALWAYS, QV_ERR_EXISTS, "a symbolic link is in the way: X", nullptr},
        {"folder, always", [](const fs::path& x) { fs::create_directory(x); }, QV_OVERWRITE_ALWAYS,
         QV_ERR_EXISTS, "a folder is in the way: X", nullptr},
        {"link as a folder, always",
         [&](const fs::path& x) {
             // If the link were followed, Y would appear in outside, and the count at the end of
             // the test would be 2.
             fs::create_directory_symlink(dir / "outside", x.parent_path() / "D");
         },
         QV_OVERWRITE_ALWAYS, QV_ERR_OPEN, "a symbolic link is in the way: D", nullptr},
        {"file as a folder, always",
         [](const fs::path& x) { testsupport::WriteFile(x.parent_path() / "D", BytesOf("f")); },
         QV_OVERWRITE_ALWAYS, QV_ERR_OPEN, "a file is in the way: D", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = dir / "out";
        fs::remove_all(out);
        fs::create_directories(out);
        c.prepare(out / "X");
        Archive archive({MemberOf("X", "new"), MemberOf("D\\Y", "in D")});
        Heard heard;
        const qv_error result = Extract(archive, out, c.overwrite, &heard);
        // QV_ERR_OPEN appears only in the two cases about D, so it tells which member to look at:
        // 1 for D\Y, otherwise 0.
        const bool throughD = c.result == QV_ERR_OPEN;
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(heard.results[throughD ? 1 : 0].second, c.result);
        // On success both strings are empty, and find of an empty string gives 0, so the check
        // passes.
        EXPECT_NE(heard.details[throughD ? 1 : 0].find(c.detail), std::string::npos)
            << heard.details[throughD ? 1 : 0];
        if (c.after != nullptr) {
            EXPECT_EQ(testsupport::ReadFile(out / "X"), BytesOf(c.after));
        } else if (!throughD) {
            // symlink_status looks at the link itself; following it would reach the regular file
            // victim and fail a correct run.
            EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(out / "X")));
        }
        if (c.result == QV_OK) {
            struct stat st {};
            ASSERT_EQ(stat((out / "X").c_str(), &st), 0);
            EXPECT_EQ(st.st_mtime,
                      writer::TimeFromDosDateTime(writer::DosDateTime(1996, 5, 5, 13, 32, 42)));
        }
        EXPECT_EQ(LeftOvers(out), std::vector<std::string>{});
    }
    EXPECT_EQ(testsupport::ReadFile(dir / "outside" / "victim"), BytesOf("keep"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "outside"), fs::directory_iterator()), 1);
}

// While the call runs, another thread keeps moving the folder "sub" aside and putting a link to a
// folder outside in its place. Members alternate between "sub" and "other", so "sub" is entered
// again and again. Whatever lands, lands inside; what does not land is reported.
TEST(ExtractDir, AFolderSwappedForALinkDuringTheCallLeadsNowhere) {
    ScratchDir dir;
    const fs::path out = dir / "out";
    const fs::path outside = dir / "outside";
    fs::create_directories(out / "sub");
    fs::create_directories(outside);
    // Enough members to keep the call busy while the folder is swapped. Even ones go to sub and
    // odd ones to other: member 4 is sub\f4, member 5 is other\f5.
    constexpr size_t Count = 3000;
    std::vector<writer::Member> members;
    for (size_t i = 0; i < Count; ++i) {
        members.push_back(MemberOf((i % 2 ? "other\\f" : "sub\\f") + std::to_string(i),
                                   "member " + std::to_string(i)));
    }
    Archive archive(members);

    std::atomic<bool> stop{false};
    std::atomic<size_t> swaps{0};
    std::thread swapper([&] {
        for (size_t k = 0; !stop; ++k) {
            const fs::path aside = out / ("aside" + std::to_string(k));
            // Nothing was moved, so there is no free place for a link; the loop tries again under
            // the next name.
            if (rename((out / "sub").c_str(), aside.c_str()) != 0) continue;
            symlink(outside.c_str(), (out / "sub").c_str());
            std::this_thread::yield();
            unlink((out / "sub").c_str());
            // A real folder has to be back before the next rename, so that files can land in sub
            // again.
            mkdir((out / "sub").c_str(), 0777);
            ++swaps;
        }
    });
    Heard heard;
    qv_dir_report report{};
    // The result is left aside, because how many members fail depends on the timing; the totals
    // and each member's own account are checked instead.
    Extract(archive, out, QV_OVERWRITE_ALWAYS, &heard, &report);
    stop = true;
    // Joined before any check, so the tree stands still while it is read and no early return
    // leaves the thread running.
    swapper.join();

    EXPECT_GT(swaps.load(), 0u);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(report.extracted + report.failed, Count);
    // Every member reported in place is a whole file somewhere below the folder.
    std::map<std::string, Bytes> found;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        // Keyed by the bare name, as a file may by now lie in any of the aside folders; the index
        // in the name keeps names unique. Links to folders are not entered by the iterator.
        if (entry.is_regular_file()) found[entry.path().filename()] = testsupport::ReadFile(entry);
    }
    size_t inPlace = 0;
    for (const auto& [index, heardOf] : heard.results) {
        if (heardOf.second != QV_OK) {
            // Only members bound for sub may fail, and the detail has to name it; a failure in
            // other would be an error.
            EXPECT_NE(heard.details[index].find(" sub"), std::string::npos) << heard.details[index];
            continue;
        }
        ++inPlace;
        auto it = found.find("f" + std::to_string(index));
        ASSERT_NE(it, found.end()) << index;
        EXPECT_EQ(it->second, BytesOf("member " + std::to_string(index)));
    }
    EXPECT_EQ(inPlace, report.extracted);
    EXPECT_EQ(LeftOvers(out), std::vector<std::string>{});
}

// Two calls at once into one folder, each with its own archive of the same names: no name is
// ever without a whole file, and under QV_OVERWRITE_NEVER each name is claimed by exactly one
// call, whose content it then holds.
TEST(ExtractDir, TwoCallsIntoOneFolderLoseNothing) {
    constexpr size_t Count = 400;
    // Member i is 1000 + i bytes of one letter in folder d(i % 7), so the content shows both which
    // call wrote it and whether it is whole: member 10 is d3\f10 with 1010 letters.
    auto build = [&](char which) {
        std::vector<writer::Member> members;
        for (size_t i = 0; i < Count; ++i) {
            members.push_back(MemberOf("d" + std::to_string(i % 7) + "\\f" + std::to_string(i),
                                       std::string(1000 + i, which)));
        }
        return members;
    };
    const Archive a(build('a')), b(build('b'));
    for (qv_overwrite overwrite : {QV_OVERWRITE_NEVER, QV_OVERWRITE_ALWAYS}) {
        SCOPED_TRACE(overwrite == QV_OVERWRITE_NEVER ? "never" : "always");
        ScratchDir dir;
        const fs::path out = dir / "out";
        fs::create_directories(out);
        // An older file under one name of each folder, which "always" replaces and "never" keeps.
        for (size_t i = 0; i < 7; ++i) {
            fs::create_directories(out / ("d" + std::to_string(i)));
            testsupport::WriteFile(out / ("d" + std::to_string(i)) / ("f" + std::to_string(i)),
                                   BytesOf("old"));
        }
        // Each thread has its own archive, Heard and report, so the folder is all they share and
        // the callbacks need no lock.
        Heard heardA, heardB;
        qv_dir_report reportA{}, reportB{};
        std::thread first([&] { Extract(a, out, overwrite, &heardA, &reportA); });
        std::thread second([&] { Extract(b, out, overwrite, &heardB, &reportB); });
        first.join();
        second.join();
        EXPECT_EQ(LeftOvers(out), std::vector<std::string>{});
        size_t claimed = 0;
        for (size_t i = 0; i < Count; ++i) {
            const fs::path file = out / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i));
            const Bytes content = testsupport::ReadFile(file);
            // f0 to f6 were planted in d0 to d6, which are exactly the paths of members 0 to 6, so
            // i < 7 picks out the names that existed before.
            const bool old = i < 7;
            const bool byA = heardA.results[i].second == QV_OK;
            const bool byB = heardB.results[i].second == QV_OK;
            if (overwrite == QV_OVERWRITE_NEVER) {
                if (old) {
                    EXPECT_EQ(content, BytesOf("old")) << i;
                    EXPECT_FALSE(byA || byB) << i;
                    continue;
                }
                EXPECT_NE(byA, byB) << i;  // exactly one call put it in place
                EXPECT_EQ(content, Bytes(1000 + i, byA ? 'a' : 'b')) << i;
                EXPECT_EQ((byA ? heardB : heardA).results[i].second, QV_ERR_EXISTS) << i;
                ++claimed;
            } else {
                // Both calls succeed and the later rename decides whose content stays; a mixture
                // of both letters or a short file matches neither side.
                EXPECT_TRUE(byA && byB) << i;
                EXPECT_TRUE(content == Bytes(1000 + i, 'a') || content == Bytes(1000 + i, 'b'))
                    << i;
            }
        }
        if (overwrite == QV_OVERWRITE_NEVER) {
            EXPECT_EQ(claimed, Count - 7);
            EXPECT_EQ(reportA.extracted + reportB.extracted, Count - 7);
        } else {
            EXPECT_EQ(reportA.extracted, Count);
            EXPECT_EQ(reportB.extracted, Count);
        }
    }
}

TEST(ExtractDir, FlatTakesTheFileNamePartOnly) {
    Archive archive({MemberOf("a\\b\\c.txt", "c"), MemberOf("d.txt", "d")});
    ScratchDir dir;
    qv_dir_options options;
    qv_dir_options_init(&options);
    options.flat = 1;
    EXPECT_EQ(qv_extract_to_dir(archive.get(), (dir / "out").c_str(), &options, nullptr), QV_OK);
    EXPECT_EQ(testsupport::ReadFile(dir / "out" / "c.txt"), BytesOf("c"));
    EXPECT_EQ(testsupport::ReadFile(dir / "out" / "d.txt"), BytesOf("d"));
    EXPECT_FALSE(fs::exists(dir / "out" / "a"));
}

// A temporary file is announced before it exists and withdrawn once it is gone: in between, the
// name in the folder the call gave holds the member's bytes so far, which is what a signal
// handler would remove.
struct TempWatch {
    int dirfd = -1;
    std::string name;
    size_t announced = 0, withdrawn = 0, seenWhileWriting = 0;
};

// A null name is the withdrawal. It is expected to come with -1 as dirfd, which the test checks at
// the end and which OnTempProgress relies on to look at nothing.
void OnTemp(void* user, int dirfd, const char* name) {
    auto* watch = static_cast<TempWatch*>(user);
    watch->dirfd = dirfd;
    watch->name = name != nullptr ? name : "";
    ++(name != nullptr ? watch->announced : watch->withdrawn);
}

int OnTempProgress(void* user, uint64_t, uint64_t) {
    auto* watch = static_cast<TempWatch*>(user);
    struct stat st;
    // The name is resolved against dirfd, not the current folder. A count means that a progress
    // call came while the announced file was really there.
    if (watch->dirfd >= 0 && fstatat(watch->dirfd, watch->name.c_str(), &st, 0) == 0 &&
        S_ISREG(st.st_mode))
        ++watch->seenWhileWriting;
    return 0;
}

TEST(ExtractDir, EachTemporaryFileIsAnnouncedWhileItExists) {
    Archive archive({MemberOf("a.txt", "a"), MemberOf("sub\\b.txt", std::string(70000, 'b')),
                     MemberOf("..\\bad", "x")});
    ScratchDir dir;
    TempWatch watch;
    qv_dir_options options;
    qv_dir_options_init(&options);
    options.temp = OnTemp;
    options.progress = OnTempProgress;
    // One user pointer serves every callback, so all that are set must agree on its type.
    options.user = &watch;
    EXPECT_EQ(qv_extract_to_dir(archive.get(), (dir / "out").c_str(), &options, nullptr),
              QV_ERR_UNSAFE_NAME);
    EXPECT_EQ(watch.announced, 2u);  // the refused name never got a file
    EXPECT_EQ(watch.withdrawn, 2u);
    EXPECT_GE(watch.seenWhileWriting, 2u);
    EXPECT_EQ(watch.dirfd, -1);
    EXPECT_EQ(LeftOvers(dir / "out"), std::vector<std::string>{});

    // A caller built before `temp` and `remove_stale` passes a smaller struct: still accepted.
    qv_dir_options old;
    qv_dir_options_init(&old);
    // The smallest size tested as accepted: everything before temp. One byte less is refused, as
    // the last check shows.
    old.size = offsetof(qv_dir_options, temp);
    // Both good names exist from the first call; replacing them leaves the refused name as the
    // failure to be returned.
    old.overwrite = QV_OVERWRITE_ALWAYS;
    EXPECT_EQ(qv_extract_to_dir(archive.get(), (dir / "out").c_str(), &old, nullptr),
              QV_ERR_UNSAFE_NAME);
    old.size = offsetof(qv_dir_options, temp) - 1;
    EXPECT_EQ(qv_extract_to_dir(archive.get(), (dir / "out").c_str(), &old, nullptr),
              QV_ERR_ARGUMENT);
}

TEST(ExtractDir, RemoveStaleTakesOnlyOldTemporariesOfItsOwnNaming) {
    Archive archive({MemberOf("a.txt", "a"), MemberOf("sub\\b.txt", "b")});
    // The form that counts is .qv- and 16 lower-case hex digits; the plants below miss it by case,
    // by length (15 and 17), by a g, or by the prefix.
    const std::string old = ".qv-0123456789abcdef";
    // Planted in the folder and in the subfolder a member goes to, each an hour old unless said.
    struct Plant {
        std::string name;
        bool removed;
        enum { File, Fresh, Link, Folder, OtherUser } kind = File;
    };
    // As root the last plant is given to another owner and must stay. Under any other user it
    // keeps its owner, so it is an ordinary old file of the right form and goes, hence geteuid()
    // != 0 as the expected value.
    const std::vector<Plant> plants = {
        {old, true},
        {".qv-fedcba9876543210", false, Plant::Fresh},  // another run may still be writing it
        {".qv-0123456789ABCDEF", false},                // not a name of this library
        {".qv-0123456789abcde", false},
        {".qv-0123456789abcdef0", false},
        {".qv-0123456789abcdeg", false},
        {"qv-0123456789abcdef", false},
        {".qvarc-0123456789abcdef", false},
        {".qv-1111111111111111", false, Plant::Link},
        {".qv-2222222222222222", false, Plant::Folder},
        {".qv-3333333333333333", geteuid() != 0, Plant::OtherUser},  // as root: another owner
    };
    for (int removeStale : {0, 1}) {
        SCOPED_TRACE(removeStale);
        ScratchDir dir;
        const fs::path out = dir / "out";
        testsupport::WriteFile(dir / "target", BytesOf("keep"));
        for (const fs::path& folder : {out, out / "sub"}) {
            fs::create_directories(folder);
            for (const Plant& p : plants) {
                const fs::path at = folder / p.name;
                if (p.kind == Plant::Link) {
                    // The target is read at the end, so a removal or a write that went through the
                    // link would show there.
                    fs::create_symlink(dir / "target", at);
                } else if (p.kind == Plant::Folder) {
                    fs::create_directory(at);
                } else {
                    testsupport::WriteFile(at, BytesOf("left"));
                    if (p.kind == Plant::OtherUser && geteuid() == 0) {
                        ASSERT_EQ(lchown(at.c_str(), 65534, 65534), 0);
                    }
                }
                // Set last, since writing the file gives it the present time. AT_SYMLINK_NOFOLLOW
                // ages the link and not its target.
                if (p.kind != Plant::Fresh) {
                    const struct timespec hourAgo[2] = {{time(nullptr) - 3600, 0},
                                                        {time(nullptr) - 3600, 0}};
                    ASSERT_EQ(utimensat(AT_FDCWD, at.c_str(), hourAgo, AT_SYMLINK_NOFOLLOW), 0);
                }
            }
        }
        qv_dir_options options;
        qv_dir_options_init(&options);
        EXPECT_EQ(options.remove_stale, 0);
        options.remove_stale = removeStale;
        EXPECT_EQ(qv_extract_to_dir(archive.get(), out.c_str(), &options, nullptr), QV_OK);
        for (const fs::path& folder : {out, out / "sub"}) {
            for (const Plant& p : plants) {
                // symlink_status sees the link itself. With removeStale 0 the right side is true
                // for every plant; with 1 it is false just for those marked removed.
                EXPECT_EQ(fs::exists(fs::symlink_status(folder / p.name)),
                          !(removeStale && p.removed))
                    << folder / p.name;
            }
        }
        EXPECT_EQ(testsupport::ReadFile(dir / "target"), BytesOf("keep"));
    }
}

}  // namespace

namespace {

// keep_broken: a damaged member keeps the blocks before its fault and its error; without it no
// file is left, and no folder made for it either (a folder that was there stays).
TEST(ExtractDir, BrokenMembersAreKeptOnlyWhenAskedAndLeaveNoEmptyFolder) {
    Bytes big(70000);
    // The value depends on the position, i = 9 giving 279 + 1 = 280, stored as 24, so lost or
    // shifted bytes would differ from the original.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + i / 7);
    writer::Member whole = MemberOf("GOOD.TXT", "good\n");
    writer::Member damaged = MemberOf("NEW\\DEEP\\BAD.BIN", "");
    damaged.data = big;
    damaged.flags = 0;
    writer::Member liar = MemberOf("OLD\\LIAR.TXT", "four");
    liar.flags = 0;
    // The blocks hold the 4 bytes of "four", so this member is expected to fail with
    // QV_ERR_SIZE_MISMATCH although its data is all there.
    liar.originalSize = 5;  // one byte more than its blocks give
    // damaged must stay last: cutting the end then hurts it alone, and the indexes are 0 for
    // whole, 1 for liar and 2 for damaged.
    Bytes bytes = writer::BuildArchive({whole, liar, damaged});
    bytes.resize(bytes.size() - 30000);  // cuts BAD.BIN's blocks, and the terminator
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "keep_broken" : "default");
        ScratchDir dir;
        // OLD is there before the call and NEW is not, which separates the folder that must stay
        // from those that must go.
        fs::create_directory(dir / "OLD");
        qv_archive* a = nullptr;
        ASSERT_EQ(qv_open_memory(bytes.data(), bytes.size(), nullptr, &a), QV_OK);
        qv_dir_options options;
        qv_dir_options_init(&options);
        options.keep_broken = keep ? 1 : 0;
        Heard heard{a, {}, {}};
        options.done = OnDone;
        options.user = &heard;
        qv_dir_report report{};
        // The first failure decides the result: liar at index 1 comes before the cut member at
        // index 2.
        EXPECT_EQ(qv_extract_to_dir(a, dir.path().c_str(), &options, &report),
                  QV_ERR_SIZE_MISMATCH);
        EXPECT_EQ(report.extracted, 1u);
        EXPECT_EQ(report.failed, 2u);
        EXPECT_EQ(heard.results[1].second, QV_ERR_SIZE_MISMATCH);
        EXPECT_EQ(heard.results[2].second, QV_ERR_TRUNCATED);
        EXPECT_NE(heard.details[2].find("truncated"), std::string::npos) << heard.details[2];
        EXPECT_TRUE(fs::is_directory(dir / "OLD")) << "a folder that was there stays";
        if (keep) {
            EXPECT_EQ(testsupport::ReadFile(dir / "OLD" / "LIAR.TXT"), BytesOf("four"));
            // What is kept must be a true start of the data: not empty, not whole, and equal byte
            // for byte as far as it goes.
            const Bytes salvaged = testsupport::ReadFile(dir / "NEW" / "DEEP" / "BAD.BIN");
            EXPECT_GT(salvaged.size(), 0u);
            EXPECT_LT(salvaged.size(), big.size());
            EXPECT_TRUE(std::equal(salvaged.begin(), salvaged.end(), big.begin()));
        } else {
            EXPECT_FALSE(fs::exists(dir / "OLD" / "LIAR.TXT"));
            EXPECT_FALSE(fs::exists(dir / "NEW")) << "no empty folder for the damaged member";
        }
        EXPECT_TRUE(LeftOvers(dir.path()).empty());
        qv_archive_close(a);
    }
}

}  // namespace
