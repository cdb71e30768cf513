// SPDX-License-Identifier: MIT
// libquorvane's index: the fixtures through every way of opening, the launcher's name rule and
// pick, and where a scan over damaged archives stops.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/lookup.h"
#include "quorvane/quorvane.h"
#include "support/test_support.h"
#include "tools/writer/writer.h"

extern "C" const char* qv_test_c_version(void);

namespace {

using testsupport::Bytes;

// An open archive that closes itself.
struct Archive {
    qv_archive* a = nullptr;
    ~Archive() { qv_archive_close(a); }
};

int64_t ReadBytes(void* user, uint64_t offset, void* buffer, size_t count) {
    const auto* bytes = static_cast<const Bytes*>(user);
    if (offset >= bytes->size()) return 0;
    const size_t n = std::min<uint64_t>(count, bytes->size() - offset);
    std::memcpy(buffer, bytes->data() + offset, n);
    return static_cast<int64_t>(n);
}

std::vector<int>& OpenDescriptors() {
    static std::vector<int> fds;
    return fds;
}

// The ways in: by path, by descriptor, from memory and through callbacks.
struct Opener {
    const char* name;
    std::function<qv_error(const std::string& path, const Bytes& bytes, qv_archive**)> open;
};

const Opener Openers[] = {
    {"path", [](const std::string& path, const Bytes&,
                qv_archive** a) { return qv_open_path(path.c_str(), nullptr, a); }},
    {"fd",
     [](const std::string& path, const Bytes&, qv_archive** a) {
         // The archive reads through the descriptor until it is closed; the test closes the
         // descriptors at its end.
         const int fd = open(path.c_str(), O_RDONLY);
         OpenDescriptors().push_back(fd);
         return qv_open_fd(fd, nullptr, a);
     }},
    {"memory",
     [](const std::string&, const Bytes& bytes, qv_archive** a) {
         return qv_open_memory(bytes.data(), bytes.size(), nullptr, a);
     }},
    {"reader",
     [](const std::string&, const Bytes& bytes, qv_archive** a) {
         qv_reader r{const_cast<Bytes*>(&bytes), ReadBytes, nullptr, bytes.size()};
         return qv_open_reader(&r, nullptr, a);
     }},
};

TEST(LibraryIndex, FixturesThroughEveryOpener) {
    const auto fixtures = testsupport::LoadFixtureManifest();
    if (fixtures.empty()) GTEST_FAIL() << "fixtures missing (QV_FIXTURES)";
    for (const auto& fixture : fixtures) {
        const std::string path = (testsupport::FixturesDir() / fixture.file).string();
        const Bytes bytes = testsupport::ReadFile(path);
        for (const Opener& opener : Openers) {
            SCOPED_TRACE(fixture.file + " by " + opener.name);
            Archive ar;
            ASSERT_EQ(opener.open(path, bytes, &ar.a), QV_OK);
            qv_archive_info info;
            ASSERT_EQ(qv_archive_get_info(ar.a, &info), QV_OK);
            EXPECT_EQ(info.archive_offset, static_cast<uint64_t>(fixture.archiveOffset));
            EXPECT_EQ(info.scan_end, QV_SCAN_TERMINATOR);
            EXPECT_EQ(info.stop_offset, bytes.size());
            EXPECT_EQ(info.trailing_bytes, 0u);
            ASSERT_EQ(info.member_count, fixture.members.size());

            // The launcher's pick: the first member whose file-name part is _qvsetup.exe.
            int64_t expectedSetup = -1;
            for (size_t i = 0; i < fixture.members.size() && expectedSetup < 0; ++i)
                if (archive::MatchName("_qvsetup.exe", fixture.members[i].name.c_str()))
                    expectedSetup = static_cast<int64_t>(i);
            EXPECT_EQ(info.setup_index, expectedSetup);

            uint64_t position = info.archive_offset + 2;
            for (size_t i = 0; i < fixture.members.size(); ++i) {
                const auto& want = fixture.members[i];
                qv_member m;
                ASSERT_EQ(qv_archive_member(ar.a, i, &m), QV_OK);
                EXPECT_EQ(std::string(m.name, m.name_size), want.name);
                EXPECT_STREQ(m.name_utf8, want.name.c_str());  // the fixtures' names are ASCII
                EXPECT_EQ(m.flags, want.flags);
                EXPECT_EQ(m.dos_datetime, want.dosDateTime);
                EXPECT_EQ(m.original_size, want.originalSize);
                EXPECT_EQ(m.packed_size, want.packedSize);
                EXPECT_EQ(m.header_offset, position);
                EXPECT_EQ(m.data_offset, position + 14 + want.name.size());
                position = m.data_offset + static_cast<uint64_t>(m.packed_size);
                const uint32_t launcher =
                    QV_MEMBER_LAUNCHER_SEES | QV_MEMBER_LAUNCHER_REACHES | QV_MEMBER_SAFE_NAME;
                EXPECT_EQ(m.status & launcher, launcher);
                EXPECT_EQ((m.status & QV_MEMBER_LAUNCHER_PICKS) != 0,
                          static_cast<int64_t>(i) == expectedSetup);

                Bytes out(static_cast<size_t>(want.originalSize));
                size_t size = 0;
                qv_check_result r;
                ASSERT_EQ(qv_extract_to_memory(ar.a, i, out.data(), out.size(), &size, &r), QV_OK)
                    << qv_archive_error_detail(ar.a);
                EXPECT_EQ(size, out.size());
                EXPECT_EQ(r.blocks, static_cast<uint32_t>(want.blocks));
                EXPECT_EQ(r.consumed, static_cast<uint64_t>(want.packedSize));
                EXPECT_EQ(testsupport::Sha256Hex(out), want.sha256);
                EXPECT_EQ(qv_check(ar.a, i, nullptr), QV_OK);
            }
        }
    }
    for (int fd : OpenDescriptors()) close(fd);
    OpenDescriptors().clear();
}

// qv_match_name is the launcher's MatchName: every pattern against every name of a grid built
// from the rule's corner cases.
TEST(LibraryIndex, NameRuleIsTheLaunchers) {
    const std::vector<std::string> parts = {"",        "*",    "_qvsetup", "_QVSETUP", "exe",
                                            "EXE",     "a.b",  "T*",       "?XE",      "caf\xE9",
                                            "CAF\xC9", "\xFF", "\x9F",     "x/y"};
    std::vector<std::string> patterns = {"*", "*.*", "", "notes"};
    std::vector<std::string> names = {""};
    for (const auto& base : parts) {
        for (const auto& ext : parts) {
            patterns.push_back(base + "." + ext);
            names.push_back(base + "." + ext);
            names.push_back(base);
            names.push_back("DIR\\" + base + "." + ext);
            names.push_back("a.b\\" + base);
        }
        patterns.push_back("DIR\\" + base + ".exe");
    }
    for (const auto& p : patterns) {
        for (const auto& n : names) {
            const bool launcher = archive::MatchName(p.c_str(), n.empty() ? nullptr : n.c_str());
            ASSERT_EQ(qv_match_name(p.c_str(), n.data(), n.size()) != 0, launcher)
                << "pattern '" << p << "' name '" << n << "'";
        }
    }
    // A stored zero byte cuts the name, as the launcher's copy of it is cut.
    EXPECT_TRUE(qv_match_name("_qvsetup.exe", "_qvsetup.exe\0.bak", 17));
}

// qv_unsafe_name_reason names the first fault of a name, the same text the folder extraction
// gives, and finds none where the index sets QV_MEMBER_SAFE_NAME.
TEST(LibraryIndex, UnsafeNamesNameTheirReason) {
    const std::string device =
        "the name has a device name part (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, CONIN$ "
        "or "
        "CONOUT$)";
    const std::pair<std::string, std::string> names[] = {
        {"", "the member has no name"},
        {std::string("a\0b", 3), "the name holds a zero byte"},
        {"c:\\x", "the name starts with a drive letter"},
        {"\\x", "the name is an absolute path"},
        {"/x", "the name is an absolute path"},
        {"a\\\\b", "the name has an empty part"},
        {"a\\", "the name has an empty part"},
        {".\\a", "the name has a \".\" part"},
        {"a\\..", "the name has a \"..\" part"},
        {"a/b", "the name holds a \"/\""},
        {"ab:c", "the name holds a \":\""},
        {"CON", device},
        {"con", device},
        {"CoN.txt", device},
        {"NUL.tar.gz", device},
        {"AUX   .x", device},
        {"PRN.", device},
        {"COM1", device},
        {"COM9.TXT", device},
        {"LPT1", device},
        {"lpt9.x", device},
        {"COM\xC2\xB9", device},  // COM¹, COM², LPT³: superscripts count as digits
        {"com\xC2\xB2.txt", device},
        {"LPT\xC2\xB3", device},
        {"DIR\\AUX\\x", device},
        {"DIR\\nul", device},
        // Safe:
        {"a", ""},
        {"DIR\\FILE.TXT", ""},
        {"CONFIG.SYS", ""},
        {"CON_", ""},
        {"CO", ""},
        {"COM", ""},
        {"COM0", device},
        {"conin$", device},
        {"CONOUT$.TXT", device},
        {"CONIN", ""},
        {"CONOUT$X", ""},
        {"COM10", ""},
        {"LPT0.TXT", device},
        {"COMA", ""},
        {"COM\xC2\xB4", ""},  // an acute accent is no digit
        {" CON", ""},
        {"x.CON", ""},
        {"NUL_\\PRNX\\AUX1", ""},
        {"...", ""},
    };
    for (const auto& [name, why] : names) {
        const char* reason = qv_unsafe_name_reason(name.data(), name.size());
        EXPECT_EQ(reason == nullptr ? std::string() : std::string(reason), why) << name;
    }
    EXPECT_EQ(qv_unsafe_name_reason(nullptr, 0), std::string("the member has no name"));
    EXPECT_NE(qv_unsafe_name_reason(nullptr, 3), nullptr);

    // The index's bit says the same, member by member.
    std::vector<writer::Member> members;
    for (const auto& [name, why] : names) {
        if (name.find('\0') != std::string::npos) continue;
        writer::Member m;
        // The UTF-8 superscripts as Windows-1252 bytes (B9, B2, B3).
        std::string stored;
        for (size_t i = 0; i < name.size(); ++i) {
            if (static_cast<uint8_t>(name[i]) == 0xC2 && i + 1 < name.size()) continue;
            stored += name[i];
        }
        m.name = stored;
        members.push_back(m);
    }
    const Bytes image = writer::BuildArchive(members);
    qv_archive* archive = nullptr;
    ASSERT_EQ(qv_open_memory(image.data(), image.size(), nullptr, &archive), QV_OK);
    ASSERT_EQ(qv_archive_member_count(archive), members.size());
    for (size_t i = 0; i < members.size(); ++i) {
        qv_member m;
        ASSERT_EQ(qv_archive_member(archive, i, &m), QV_OK);
        EXPECT_EQ((m.status & QV_MEMBER_SAFE_NAME) != 0,
                  qv_unsafe_name_reason(m.name_utf8, m.name_utf8_size) == nullptr)
            << m.name_utf8;
    }
    qv_archive_close(archive);
}

// Archives whose scan stops early, and how the index tells it.
TEST(LibraryIndex, ScanEnds) {
    using writer::Member;
    auto member = [](std::string name, std::string data) {
        Member m;
        m.name = std::move(name);
        m.data.assign(data.begin(), data.end());
        return m;
    };
    const Bytes whole = writer::BuildArchive({member("A.TXT", "alpha"), member("B.TXT", "beta")});
    Member negative = member("NEG", "x");
    negative.packedSize = -5;
    Member empty = member("EMPTY", "");
    struct Case {
        const char* what;
        Bytes bytes;
        qv_scan_end end;
        size_t members;
        uint64_t stop;
    };
    const size_t firstEnd = 2 + writer::EncodeMember(member("A.TXT", "alpha")).size();
    const std::vector<Case> cases = {
        {"whole", whole, QV_SCAN_TERMINATOR, 2, whole.size()},
        {"no terminator", writer::BuildArchive({member("A.TXT", "alpha")}, false),
         QV_SCAN_NO_TERMINATOR, 1, firstEnd},
        {"cut in a header", Bytes(whole.begin(), whole.begin() + static_cast<long>(firstEnd) + 3),
         QV_SCAN_CUT_HEADER, 1, firstEnd},
        {"cut in data", Bytes(whole.begin(), whole.begin() + static_cast<long>(firstEnd) - 1),
         QV_SCAN_CUT_DATA, 1, firstEnd - 1},
        {"negative size", writer::BuildArchive({negative, member("B.TXT", "beta")}),
         QV_SCAN_NEGATIVE_SIZE, 1, 2},
        {"signature only", Bytes{0x00, 0x01}, QV_SCAN_NO_TERMINATOR, 0, 2},
        {"empty member first", writer::BuildArchive({empty, member("_QVSETUP.EXE", "x")}),
         QV_SCAN_TERMINATOR, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Archive ar;
        ASSERT_EQ(qv_open_memory(c.bytes.data(), c.bytes.size(), nullptr, &ar.a), QV_OK);
        qv_archive_info info;
        ASSERT_EQ(qv_archive_get_info(ar.a, &info), QV_OK);
        EXPECT_EQ(info.scan_end, c.end);
        EXPECT_EQ(info.member_count, c.members);
        if (c.stop != 0) {
            EXPECT_EQ(info.stop_offset, c.stop);
        }
    }
    // Behind an empty member the launcher sees nothing: it does not pick the setup member there.
    const Bytes hidden = writer::BuildArchive({empty, member("_QVSETUP.EXE", "x")});
    Archive ar;
    ASSERT_EQ(qv_open_memory(hidden.data(), hidden.size(), nullptr, &ar.a), QV_OK);
    qv_archive_info info;
    qv_archive_get_info(ar.a, &info);
    EXPECT_EQ(info.setup_index, -1);
    qv_member m;
    ASSERT_EQ(qv_archive_member(ar.a, 1, &m), QV_OK);
    EXPECT_EQ(m.status & (QV_MEMBER_LAUNCHER_SEES | QV_MEMBER_LAUNCHER_PICKS), 0u);
}

TEST(LibraryIndex, NotAnArchive) {
    const Bytes wrong = {0x01, 0x00, 0, 0};
    qv_archive* a = reinterpret_cast<qv_archive*>(1);
    EXPECT_EQ(qv_open_memory(wrong.data(), wrong.size(), nullptr, &a), QV_ERR_NOT_ARCHIVE);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(qv_open_path("/nonexistent/archive", nullptr, &a), QV_ERR_OPEN);
    // An installer's archive is found at 8480, and only there when it is asked for.
    Bytes installer(8480, 0);
    const Bytes archive = writer::BuildArchive({});
    installer.insert(installer.end(), archive.begin(), archive.end());
    qv_open_options o;
    qv_open_options_init(&o);
    o.offset = 0;
    EXPECT_EQ(qv_open_memory(installer.data(), installer.size(), &o, &a), QV_ERR_NOT_ARCHIVE);
    ASSERT_EQ(qv_open_memory(installer.data(), installer.size(), nullptr, &a), QV_OK);
    qv_archive_info info;
    qv_archive_get_info(a, &info);
    EXPECT_EQ(info.archive_offset, 8480u);
    qv_archive_close(a);
    EXPECT_STREQ(qv_version(), QUORVANE_VERSION_STRING);
    EXPECT_STREQ(qv_test_c_version(), QUORVANE_VERSION_STRING);
    EXPECT_STREQ(qv_error_message(QV_ERR_HISTORY_UNDERRUN),
                 "a match reaches before the member's first byte");
}

}  // namespace
