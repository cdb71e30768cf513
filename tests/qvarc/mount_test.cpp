// SPDX-License-Identifier: MIT
// qvarc mount: a real FUSE mount of an archive, read through the kernel as any program reads it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libquorvane/include/quorvane/quorvane.h"
#include "tests/qvarc/qvarc_run.h"
#include "tests/support/test_support.h"
#include "tools/writer/writer.h"

namespace fs = std::filesystem;
using testsupport::ScratchDir;

namespace {

// Whether this machine can mount: /dev/fuse and fusermount3 are there.
bool CanMount() {
    return access("/dev/fuse", R_OK | W_OK) == 0 &&
           (access("/usr/bin/fusermount3", X_OK) == 0 || access("/bin/fusermount3", X_OK) == 0);
}

bool IsMountPoint(const fs::path& dir) {
    struct stat here {
    }, up{};
    if (stat(dir.c_str(), &here) != 0 || stat(dir.parent_path().c_str(), &up) != 0) return false;
    return here.st_dev != up.st_dev;
}

// `qvarc mount -f [OPTION...] ARCHIVE DIR` in a child, its standard error in a file (and its
// standard output in `output`, when given); ended with SIGTERM. With `from`, the child runs there
// and DIR is given to it as `operand` (a relative path, say).
class Mount {
  public:
    Mount(const fs::path& archive, const fs::path& dir, const fs::path& errors,
          const fs::path& from = {}, const std::string& operand = {},
          const std::vector<std::string>& options = {}, const fs::path& output = {})
        : dir_(dir) {
        const std::string program = (testsupport::BinDir() / "qvarc").string();
        std::vector<std::string> args = {program, "mount", "-f"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(archive.string());
        args.push_back(operand.empty() ? dir.string() : operand);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            if (!from.empty() && chdir(from.c_str()) != 0) _exit(126);
            int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            if (output.empty()) {
                dup2(null, 1);
            } else {
                dup2(open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            }
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        for (int i = 0; i < 200 && !IsMountPoint(dir_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~Mount() { End(); }
    bool Up() const { return IsMountPoint(dir_); }
    // Ends the mount process with `signal`; its exit status.
    int End(int signal = SIGTERM) {
        if (pid_ <= 0) return status_;
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }

  private:
    fs::path dir_;
    pid_t pid_ = -1;
    int status_ = -1;
};

std::vector<uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string ReadText(const fs::path& path) {
    const std::vector<uint8_t> bytes = ReadAll(path);
    return std::string(bytes.begin(), bytes.end());
}

// Whether the mount failed because the system would not mount (no permission to, in a
// container, say), as its message says.
bool MountRefused(const fs::path& errors) {
    const std::string text = ReadText(errors);
    return text.find("cannot mount on") != std::string::npos ||
           text.find("fuse:") != std::string::npos || text.find("fusermount") != std::string::npos;
}

std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    for (auto& b : out) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>((seed >> 16) % 7 == 0 ? seed >> 8 : 'a' + (seed >> 20) % 4);
    }
    return out;
}

TEST(Mount, MembersReadBackWholeFromSeveralReadersAndWritesAreRefused) {
    if (!CanMount()) GTEST_SKIP() << "no /dev/fuse or fusermount3 here: the mount is not tried";
    ScratchDir dir;
    const std::vector<uint8_t> big = Noise(3 << 20, 7);
    const std::vector<uint8_t> text = testsupport::BytesOf("read me\r\n");
    const uint32_t when = 0x2CA56B55;  // 2002-05-05 13:26:42
    testsupport::WriteFile(dir / "a.qva",
                           writer::BuildArchive({
                               qvarctest::MakeMember("README.TXT", text, false, when),
                               qvarctest::MakeMember("DATA\\BIG.BIN", big, true, when),
                               qvarctest::MakeMember("DATA\\SUB\\EMPTY.TXT", {}, true, when),
                               qvarctest::MakeMember("..\\EVIL.TXT", text, true, when),
                               qvarctest::MakeMember("CON", text, true, when),
                           }));
    fs::create_directories(dir / "mnt");
    {
        Mount mount(dir / "a.qva", dir / "mnt", dir / "errors.txt");
        if (!mount.Up() && MountRefused(dir / "errors.txt")) {
            GTEST_SKIP() << "this machine refuses FUSE mounts: " << ReadText(dir / "errors.txt");
        }
        ASSERT_TRUE(mount.Up()) << ReadText(dir / "errors.txt");

        // Every member, whole; folders as folders; the unsafe names left out.
        EXPECT_EQ(ReadAll(dir / "mnt" / "README.TXT"), text);
        EXPECT_EQ(ReadAll(dir / "mnt" / "DATA" / "BIG.BIN"), big);
        EXPECT_TRUE(fs::is_directory(dir / "mnt" / "DATA" / "SUB"));
        EXPECT_EQ(fs::file_size(dir / "mnt" / "DATA" / "SUB" / "EMPTY.TXT"), 0u);
        EXPECT_EQ(qvarctest::FilesUnder(dir / "mnt"),
                  (std::vector<std::string>{"DATA/BIG.BIN", "DATA/SUB/EMPTY.TXT", "README.TXT"}));
        EXPECT_EQ(fs::file_size(dir / "mnt" / "DATA" / "BIG.BIN"), big.size());
        // A folder's link count is 2 and one for each subfolder, as tools that walk trees
        // (find, fts) read it.
        for (const auto& [folder, links] :
             std::vector<std::pair<std::string, nlink_t>>{{"", 3}, {"DATA", 3}, {"DATA/SUB", 2}}) {
            struct stat st {};
            ASSERT_EQ(stat((dir / "mnt" / folder).c_str(), &st), 0) << folder;
            EXPECT_EQ(st.st_nlink, links) << folder;
        }

        // The date as stored, read as local time.
        struct stat st {};
        ASSERT_EQ(stat((dir / "mnt" / "README.TXT").c_str(), &st), 0);
        int64_t seconds = 0;
        ASSERT_EQ(qv_dos_to_unix(when, 1, &seconds), QV_OK);
        EXPECT_EQ(st.st_mtime, seconds);

        // Two readers at once, and reads out of order: a piece from the middle, then the start.
        auto whole = [&] { return ReadAll(dir / "mnt" / "DATA" / "BIG.BIN"); };
        auto first = std::async(std::launch::async, whole);
        auto second = std::async(std::launch::async, whole);
        EXPECT_EQ(first.get(), big);
        EXPECT_EQ(second.get(), big);
        {
            int fd = open((dir / "mnt" / "DATA" / "BIG.BIN").c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            std::vector<uint8_t> piece(5000);
            ASSERT_EQ(pread(fd, piece.data(), piece.size(), 2000000), 5000);
            EXPECT_TRUE(std::equal(piece.begin(), piece.end(), big.begin() + 2000000));
            // Behind it: from a checkpoint kept on the way.
            ASSERT_EQ(pread(fd, piece.data(), piece.size(), 1000001), 5000);
            EXPECT_TRUE(std::equal(piece.begin(), piece.end(), big.begin() + 1000001));
            ASSERT_EQ(pread(fd, piece.data(), piece.size(), 10), 5000);
            EXPECT_TRUE(std::equal(piece.begin(), piece.end(), big.begin() + 10));
            ASSERT_EQ(pread(fd, piece.data(), piece.size(), 3000000), 5000);
            EXPECT_TRUE(std::equal(piece.begin(), piece.end(), big.begin() + 3000000));
            close(fd);
        }

        // Writes of every kind are refused as on a read-only file system.
        errno = 0;
        EXPECT_LT(open((dir / "mnt" / "README.TXT").c_str(), O_WRONLY), 0);
        EXPECT_EQ(errno, EROFS);
        errno = 0;
        EXPECT_LT(open((dir / "mnt" / "NEW.TXT").c_str(), O_WRONLY | O_CREAT, 0644), 0);
        EXPECT_EQ(errno, EROFS);
        errno = 0;
        EXPECT_NE(mkdir((dir / "mnt" / "NEWDIR").c_str(), 0755), 0);
        EXPECT_EQ(errno, EROFS);
        errno = 0;
        EXPECT_NE(unlink((dir / "mnt" / "README.TXT").c_str()), 0);
        EXPECT_EQ(errno, EROFS);

        EXPECT_EQ(mount.End(), 0) << ReadText(dir / "errors.txt");
        EXPECT_FALSE(IsMountPoint(dir / "mnt")) << "SIGTERM unmounts";
    }
    const std::string errors = ReadText(dir / "errors.txt");
    EXPECT_NE(errors.find("..\\EVIL.TXT"), std::string::npos) << errors;
    EXPECT_NE(errors.find("'CON'"), std::string::npos) << errors;
}

// Ending the mount while a member is still open, or at once after it came up, unmounts it and
// exits 0 (under the sanitizers also with nothing of the open member left over).
TEST(Mount, EndsCleanlyWithAMemberOpenAndRightAfterMounting) {
    if (!CanMount()) GTEST_SKIP() << "no /dev/fuse or fusermount3 here: the mount is not tried";
    ScratchDir dir;
    testsupport::WriteFile(dir / "a.qva", writer::BuildArchive({qvarctest::MakeMember(
                                              "BIG.BIN", Noise(1 << 20, 3), true, 0x2CA56B55)}));
    fs::create_directories(dir / "mnt");
    {
        Mount mount(dir / "a.qva", dir / "mnt", dir / "errors.txt");
        if (!mount.Up() && MountRefused(dir / "errors.txt")) {
            GTEST_SKIP() << "this machine refuses FUSE mounts: " << ReadText(dir / "errors.txt");
        }
        ASSERT_TRUE(mount.Up()) << ReadText(dir / "errors.txt");
        int fd = open((dir / "mnt" / "BIG.BIN").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        char some[100];
        EXPECT_EQ(read(fd, some, sizeof some), 100);
        EXPECT_EQ(mount.End(), 0) << ReadText(dir / "errors.txt");
        close(fd);
    }
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Mount mount(dir / "a.qva", dir / "mnt", dir / "errors.txt");
        ASSERT_TRUE(mount.Up()) << ReadText(dir / "errors.txt");
        EXPECT_EQ(mount.End(), 0) << ReadText(dir / "errors.txt");
        EXPECT_FALSE(IsMountPoint(dir / "mnt"));
    }
}

// The folder given as a relative path, as one types it: SIGINT and SIGTERM still unmount it
// (the mount process leaves its working folder once it runs). A file is no folder to mount on.
TEST(Mount, ARelativeFolderIsUnmountedBySignalsAndAFileIsRefused) {
    if (!CanMount()) GTEST_SKIP() << "no /dev/fuse or fusermount3 here: the mount is not tried";
    ScratchDir dir;
    testsupport::WriteFile(dir / "a.qva", writer::BuildArchive({qvarctest::MakeMember(
                                              "README.TXT", testsupport::BytesOf("read me\r\n"))}));
    fs::create_directories(dir / "mnt");
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        Mount mount("a.qva", dir / "mnt", dir / "errors.txt", dir.path(), "mnt");
        if (!mount.Up() && MountRefused(dir / "errors.txt")) {
            GTEST_SKIP() << "this machine refuses FUSE mounts: " << ReadText(dir / "errors.txt");
        }
        ASSERT_TRUE(mount.Up()) << ReadText(dir / "errors.txt");
        EXPECT_EQ(ReadText(dir / "mnt" / "README.TXT"), "read me\r\n");
        EXPECT_EQ(mount.End(signal), 0) << ReadText(dir / "errors.txt");
        EXPECT_FALSE(IsMountPoint(dir / "mnt")) << ReadText(dir / "errors.txt");
        // Left mounted, the folder would answer "Transport endpoint is not connected".
        std::error_code error;
        EXPECT_TRUE(fs::is_empty(dir / "mnt", error)) << error.message();
    }

    // Without -f, so that a mount made there after all comes back at once (and is undone).
    testsupport::WriteFile(dir / "file.txt", testsupport::BytesOf("kept"));
    for (const auto& [target, why] : std::vector<std::pair<std::string, std::string>>{
             {"file.txt", "not a folder"}, {"missing", "No such file or directory"}}) {
        SCOPED_TRACE(target);
        const qvarctest::Result run = qvarctest::Qvarc({"mount", "a.qva", target}, dir.path());
        if (IsMountPoint(dir / target)) {
            ADD_FAILURE() << "mounted on " << target;
            std::system(("fusermount3 -u '" + (dir / target).string() + "'").c_str());
        }
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.err, "qvarc: mount: " + target + ": " + why + "\n");
    }
    EXPECT_EQ(ReadText(dir / "file.txt"), "kept");
}

// --offset auto finds an archive behind other bytes, and says where.
TEST(Mount, OffsetAutoFindsTheArchiveAndSaysWhere) {
    if (!CanMount()) GTEST_SKIP() << "no /dev/fuse or fusermount3 here: the mount is not tried";
    ScratchDir dir;
    std::vector<uint8_t> bytes = writer::BuildArchive(
        {qvarctest::MakeMember("README.TXT", testsupport::BytesOf("read me\r\n"), false)});
    bytes.insert(bytes.begin(), 777, 0x5A);
    testsupport::WriteFile(dir / "odd.bin", bytes);
    fs::create_directories(dir / "mnt");
    Mount mount(dir / "odd.bin", dir / "mnt", dir / "errors.txt", {}, {}, {"--offset", "auto"},
                dir / "out.txt");
    if (!mount.Up() && MountRefused(dir / "errors.txt")) {
        GTEST_SKIP() << "this machine refuses FUSE mounts: " << ReadText(dir / "errors.txt");
    }
    ASSERT_TRUE(mount.Up()) << ReadText(dir / "errors.txt");
    EXPECT_EQ(ReadText(dir / "mnt" / "README.TXT"), "read me\r\n");
    EXPECT_EQ(mount.End(), 0) << ReadText(dir / "errors.txt");
    EXPECT_EQ(ReadText(dir / "out.txt"), "archive found at byte 777\n");
}

// Every member of the independent writer's fixtures, through the mount: the SHA-256, size and
// date the manifest gives.
TEST(Mount, FixtureMembersHaveTheManifestsDigests) {
    if (!CanMount()) GTEST_SKIP() << "no /dev/fuse or fusermount3 here: the mount is not tried";
    const std::vector<testsupport::Fixture> fixtures = testsupport::LoadFixtureManifest();
    ASSERT_FALSE(fixtures.empty());
    for (const testsupport::Fixture& fixture : fixtures) {
        SCOPED_TRACE(fixture.file);
        ScratchDir dir;
        fs::create_directories(dir / "mnt");
        Mount mount(testsupport::FixturesDir() / fixture.file, dir / "mnt", dir / "errors.txt");
        if (!mount.Up() && MountRefused(dir / "errors.txt")) {
            GTEST_SKIP() << "this machine refuses FUSE mounts: " << ReadText(dir / "errors.txt");
        }
        ASSERT_TRUE(mount.Up()) << ReadText(dir / "errors.txt");
        std::set<std::string> seen;
        for (const testsupport::FixtureMember& member : fixture.members) {
            std::string path = member.name;
            for (char& c : path) c = c == '\\' ? '/' : c;
            if (qv_unsafe_name_reason(member.name.data(), member.name.size()) != nullptr ||
                !seen.insert(path).second) {
                continue;
            }
            SCOPED_TRACE(member.name);
            const std::vector<uint8_t> data = ReadAll(dir / "mnt" / path);
            EXPECT_EQ(data.size(), static_cast<size_t>(member.originalSize));
            EXPECT_EQ(testsupport::Sha256Hex(data), member.sha256);
            struct stat st {};
            int64_t seconds = 0;
            ASSERT_EQ(stat((dir / "mnt" / path).c_str(), &st), 0);
            if (qv_dos_to_unix(member.dosDateTime, 1, &seconds) == QV_OK) {
                EXPECT_EQ(st.st_mtime, seconds);
            }
        }
        EXPECT_EQ(mount.End(), 0) << ReadText(dir / "errors.txt");
    }
}

}  // namespace
