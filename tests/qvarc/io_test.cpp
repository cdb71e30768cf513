// SPDX-License-Identifier: MIT
// qvarc against what happens around it: a signal or a file-size limit in the middle of a run,
// temporary files that killed runs left, inputs swapped for a FIFO or given as links, an output
// that replaces a file of narrow permissions, a stream on standard input that is no archive.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "qvarc/qvarc_run.h"
#include "support/test_support.h"
#include "tools/writer/corpus.h"
#include "tools/writer/writer.h"

namespace {

namespace fs = std::filesystem;
using qvarctest::Qvarc;
using testsupport::Bytes;
using testsupport::BytesOf;
using testsupport::ScratchDir;

// A qvarc started in the background, standard output to /dev/null and standard error kept.
class Running {
  public:
    struct Setup {
        rlim_t fileSizeLimit = RLIM_INFINITY;
        std::string tmpdir;  // TMPDIR, when not empty
        int input = -1;      // standard input (default /dev/null)
    };

    Running(const std::vector<std::string>& args, const fs::path& cwd, const Setup& setup) {
        const std::string program = (testsupport::BinDir() / "qvarc").string();
        const std::string err = (capture_ / "err").string();
        pid_ = fork();
        if (pid_ == 0) {
            const int in = setup.input >= 0 ? setup.input : open("/dev/null", O_RDONLY);
            const int out = open("/dev/null", O_WRONLY);
            const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || errFd < 0 || chdir(cwd.c_str()) != 0) _exit(127);
            dup2(in, 0);
            dup2(out, 1);
            dup2(errFd, 2);
            const struct rlimit limit { setup.fileSizeLimit, setup.fileSizeLimit };
            setrlimit(RLIMIT_FSIZE, &limit);
            if (!setup.tmpdir.empty()) setenv("TMPDIR", setup.tmpdir.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
    }
    ~Running() {
        if (pid_ > 0 && !Done()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
        }
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    pid_t Pid() const { return pid_; }
    // Whether it has ended (without waiting).
    bool Done() {
        if (ended_) return true;
        ended_ = waitpid(pid_, &status_, WNOHANG) == pid_;
        return ended_;
    }
    // Waits up to `seconds`: false when it is still running then (it hangs).
    bool Wait(int seconds = 60) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!Done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    int Status() const { return status_; }
    std::string Err() const {
        const Bytes bytes = testsupport::ReadFile(capture_ / "err");
        return std::string(bytes.begin(), bytes.end());
    }

  private:
    ScratchDir capture_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
};

// The names in `dir` (and below it) that start with `prefix`.
std::vector<std::string> NamesStartingWith(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().rfind(prefix, 0) == 0)
            found.push_back(it->path().string());
    }
    return found;
}

// Waits until a name starting with `prefix` appears in `dir` while `run` goes on: false when the
// run ended first.
bool WaitForName(Running& run, const fs::path& dir, const std::string& prefix) {
    while (!run.Done()) {
        if (!NamesStartingWith(dir, prefix).empty()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

Bytes Text(size_t size, uint64_t seed = 1) {
    return writer::MakeCorpus(writer::Kind::Text, size, seed);
}

void SetAge(const fs::path& path, int seconds) {
    const struct timespec when[2] = {{time(nullptr) - seconds, 0}, {time(nullptr) - seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), when, AT_SYMLINK_NOFOLLOW), 0) << path;
}

constexpr int Hour = 3600;

// ---- a run ended from outside ------------------------------------------------------------

// Each signal that ends the run, in the middle of a large member: the run ends by that signal,
// the member's temporary file is gone and the older file of its name is as it was.
TEST(Interrupted, ASignalDuringExtractLeavesNothingBehind) {
    ScratchDir dir;
    const Bytes big(96 << 20, 'x');
    testsupport::WriteFile(
        dir / "big.qva", writer::BuildArchive({qvarctest::MakeMember("sub\\big.bin", big, false)}));
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const fs::path out = dir / "out";
        fs::remove_all(out);
        fs::create_directories(out / "sub");
        testsupport::WriteFile(out / "sub" / "big.bin", BytesOf("old"));
        bool caught = false;
        for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
            Running run({"extract", "-q", "-d", "out", "big.qva"}, dir.path(), {});
            if (!WaitForName(run, out / "sub", ".qv-")) continue;  // done before it was seen
            kill(run.Pid(), signal);
            ASSERT_TRUE(run.Wait());
            if (WIFEXITED(run.Status())) continue;  // it finished first
            caught = true;
            ASSERT_TRUE(WIFSIGNALED(run.Status()));
            EXPECT_EQ(WTERMSIG(run.Status()), signal);
            EXPECT_EQ(NamesStartingWith(out, ".qv"), std::vector<std::string>{});
            EXPECT_EQ(testsupport::ReadFile(out / "sub" / "big.bin"), BytesOf("old"));
        }
        EXPECT_TRUE(caught) << "no run was caught in the middle";
    }
}

TEST(Interrupted, ASignalDuringPackLeavesNothingBehind) {
    ScratchDir dir;
    testsupport::WriteFile(dir / "big.txt", Text(24 << 20));
    testsupport::WriteFile(dir / "out.qva", BytesOf("old"));
    bool caught = false;
    for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
        Running run({"pack", "-q", "--level", "9", "-o", "out.qva", "big.txt"}, dir.path(), {});
        if (!WaitForName(run, dir.path(), ".qvarc-")) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // well into the writing
        kill(run.Pid(), SIGTERM);
        ASSERT_TRUE(run.Wait());
        if (WIFEXITED(run.Status())) continue;
        caught = true;
        ASSERT_TRUE(WIFSIGNALED(run.Status()));
        EXPECT_EQ(WTERMSIG(run.Status()), SIGTERM);
    }
    EXPECT_TRUE(caught) << "no run was caught in the middle";
    EXPECT_EQ(NamesStartingWith(dir.path(), ".qvarc-"), std::vector<std::string>{});
    EXPECT_EQ(testsupport::ReadFile(dir / "out.qva"), BytesOf("old"));
}

// A limit on the size of files (ulimit -f) sends SIGXFSZ at the write that passes it: the run
// ends by it, and what it wrote is gone.
TEST(Interrupted, AFileSizeLimitLeavesNothingBehind) {
    ScratchDir dir;
    const Bytes big(8 << 20, 'y');
    testsupport::WriteFile(dir / "big.bin", big);
    testsupport::WriteFile(dir / "big.qva",
                           writer::BuildArchive({qvarctest::MakeMember("big.bin", big, false)}));
    Running::Setup limited;
    limited.fileSizeLimit = 1 << 20;
    {
        Running run({"extract", "-q", "-d", "out", "big.qva"}, dir.path(), limited);
        ASSERT_TRUE(run.Wait());
        ASSERT_TRUE(WIFSIGNALED(run.Status())) << run.Err();
        EXPECT_EQ(WTERMSIG(run.Status()), SIGXFSZ);
        EXPECT_EQ(qvarctest::FilesUnder(dir / "out"), std::vector<std::string>{});
        EXPECT_EQ(NamesStartingWith(dir / "out", ".qv"), std::vector<std::string>{});
    }
    {
        Running run({"pack", "-q", "--stored", "-o", "out.qva", "big.bin"}, dir.path(), limited);
        ASSERT_TRUE(run.Wait());
        ASSERT_TRUE(WIFSIGNALED(run.Status())) << run.Err();
        EXPECT_EQ(WTERMSIG(run.Status()), SIGXFSZ);
        EXPECT_EQ(NamesStartingWith(dir.path(), ".qvarc-"), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(dir / "out.qva"));
    }
}

// What a run killed beyond any handler (SIGKILL, a crash) left is cleared by the next run into
// the same folder, or beside the same output: only old regular files of this user, of exactly
// the program's own naming.
TEST(Interrupted, AStaleTemporaryIsRemovedByALaterRun) {
    ScratchDir dir;
    testsupport::WriteFile(dir / "target", BytesOf("keep"));
    testsupport::WriteFile(dir / "a.txt", BytesOf("a"));
    testsupport::WriteFile(
        dir / "a.qva", writer::BuildArchive({qvarctest::MakeMember("a.txt", BytesOf("a")),
                                             qvarctest::MakeMember("sub\\b.txt", BytesOf("b"))}));
    struct Plant {
        std::string name;
        bool removed;
        int age = Hour;
        bool link = false;
        bool otherUser = false;
    };
    const bool root = geteuid() == 0;
    auto plant = [&](const fs::path& folder, const std::vector<Plant>& plants) {
        fs::create_directories(folder);
        for (const Plant& p : plants) {
            const fs::path at = folder / p.name;
            if (p.link) {
                fs::create_symlink(dir / "target", at);
            } else {
                testsupport::WriteFile(at, BytesOf("left"));
                if (p.otherUser && root) {
                    ASSERT_EQ(lchown(at.c_str(), 65534, 65534), 0);
                }
            }
            SetAge(at, p.age);
        }
    };
    auto check = [&](const fs::path& folder, const std::vector<Plant>& plants) {
        for (const Plant& p : plants)
            EXPECT_EQ(fs::exists(fs::symlink_status(folder / p.name)), !p.removed)
                << folder / p.name;
    };
    const std::vector<Plant> extracted = {
        {".qv-0123456789abcdef", true},
        {".qv-00000000000000ff", true, 10 * 60},
        {".qv-fedcba9876543210", false, 10},  // another run may be writing it now
        {".qv-0123456789ABCDEF", false},
        {".qv-0123456789abcdef.txt", false},
        {".qv-1111111111111111", false, Hour, true},
        {".qvarc-0123456789abcdef", false},
    };
    plant(dir / "out", extracted);
    plant(dir / "out" / "sub", extracted);
    const qvarctest::Result extract = Qvarc({"extract", "-q", "-d", "out", "a.qva"}, dir.path());
    EXPECT_EQ(extract.status, 0) << extract.err;
    check(dir / "out", extracted);
    check(dir / "out" / "sub", extracted);

    const std::vector<Plant> packed = {
        {".qvarc-0123456789abcdef", true},
        {".qvarc-fedcba9876543210", false, 10},
        {".qvarc-0123456789abcde", false},
        {".qvarc-1111111111111111", false, Hour, true},
        {".qvarc-2222222222222222", !root, Hour, false, true},  // as root: another user's
        {".qv-0123456789abcdef", false},
    };
    plant(dir / "pack", packed);
    const qvarctest::Result pack = Qvarc({"pack", "-q", "-o", "pack/new.qva", "a.txt"}, dir.path());
    EXPECT_EQ(pack.status, 0) << pack.err;
    check(dir / "pack", packed);
    EXPECT_EQ(testsupport::ReadFile(dir / "target"), BytesOf("keep"));
}

// ---- what pack reads ------------------------------------------------------------------------

// An input checked as a regular file and swapped for a FIFO before it is opened is refused by
// name at once, not waited on for good.
TEST(PackInputs, AFileSwappedForAFifoIsRefused) {
    ScratchDir dir;
    testsupport::WriteFile(dir / "a.txt", Text(24 << 20));
    testsupport::WriteFile(dir / "b.txt", BytesOf("b"));
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    Running run({"pack", "-q", "--level", "9", "-o", "out.qva", "a.txt", "b.txt"}, dir.path(), {});
    ASSERT_TRUE(WaitForName(run, dir.path(), ".qvarc-")) << run.Err();  // past the checks
    fs::rename(dir / "fifo", dir / "b.txt");
    ASSERT_TRUE(run.Wait()) << "pack hangs on the FIFO";
    ASSERT_TRUE(WIFEXITED(run.Status()));
    EXPECT_EQ(WEXITSTATUS(run.Status()), 1);
    EXPECT_EQ(run.Err(), "qvarc: b.txt: refused: not a regular file; nothing written\n");
    EXPECT_FALSE(fs::exists(dir / "out.qva"));
    EXPECT_EQ(NamesStartingWith(dir.path(), ".qvarc-"), std::vector<std::string>{});
}

// A FIFO (or a socket, a device) in a folder given to pack is no regular file: it is skipped with
// a warning that names it, never opened, and the folder's files are packed.
TEST(PackInputs, AFifoInAFolderIsSkippedByName) {
    ScratchDir dir;
    fs::create_directories(dir / "d" / "sub");
    testsupport::WriteFile(dir / "d" / "a.txt", BytesOf("a"));
    ASSERT_EQ(mkfifo((dir / "d" / "sub" / "pipe").c_str(), 0600), 0);
    for (bool follow : {false, true}) {
        SCOPED_TRACE(follow ? "--follow-links" : "");
        std::vector<std::string> args = {"pack", "-q", "-o", "out.qva", "d"};
        if (follow) args.insert(args.begin() + 1, "--follow-links");
        fs::remove(dir / "out.qva");
        const qvarctest::Result packed = Qvarc(args, dir.path());
        EXPECT_EQ(packed.status, 0) << packed.err;
        EXPECT_EQ(packed.err, "qvarc: warning: d/sub/pipe: skipped: not a regular file\n");
        std::vector<std::string> names;
        for (const auto& m :
             qvarctest::ParseJsonListing(Qvarc({"list", "--json", "out.qva"}, dir.path()).out))
            names.push_back(m.name);
        EXPECT_EQ(names, std::vector<std::string>{"d\\a.txt"});
    }
}

// Symbolic links, in a folder or named, are skipped with one warning line each, unless
// --follow-links packs what they point to (a loop once).
TEST(PackInputs, LinksAreSkippedUnlessFollowed) {
    ScratchDir dir;
    fs::create_directories(dir / "d");
    fs::create_directories(dir / "elsewhere");
    testsupport::WriteFile(dir / "secret", BytesOf("secret"));
    testsupport::WriteFile(dir / "d" / "a.txt", BytesOf("a"));
    testsupport::WriteFile(dir / "elsewhere" / "c.txt", BytesOf("c"));
    testsupport::WriteFile(dir / "plain.txt", BytesOf("p"));
    fs::create_symlink(dir / "secret", dir / "d" / "shadow");
    fs::create_directory_symlink(dir / "elsewhere", dir / "d" / "sub");
    fs::create_symlink("plain.txt", dir / "named.txt");
    fs::create_directory_symlink(".", dir / "d" / "self");  // a loop

    const qvarctest::Result skipped =
        Qvarc({"pack", "-q", "-o", "out.qva", "d", "named.txt"}, dir.path());
    EXPECT_EQ(skipped.status, 0) << skipped.err;
    const std::string advice =
        ": skipped: a symbolic link (--follow-links packs what it points to)";
    EXPECT_EQ(qvarctest::Lines(skipped.err),
              (std::vector<std::string>{
                  "qvarc: warning: d/self" + advice, "qvarc: warning: d/shadow" + advice,
                  "qvarc: warning: d/sub" + advice, "qvarc: warning: named.txt" + advice}));
    const qvarctest::Result list = Qvarc({"list", "--json", "out.qva"}, dir.path());
    std::vector<std::string> names;
    for (const auto& m : qvarctest::ParseJsonListing(list.out)) names.push_back(m.name);
    EXPECT_EQ(names, std::vector<std::string>{"d\\a.txt"});

    const qvarctest::Result followed =
        Qvarc({"pack", "-q", "--follow-links", "-o", "all.qva", "d", "named.txt"}, dir.path());
    EXPECT_EQ(followed.status, 0) << followed.err;
    EXPECT_EQ(followed.err, "qvarc: warning: d/self: skipped: a link to a folder walked already\n");
    names.clear();
    for (const auto& m :
         qvarctest::ParseJsonListing(Qvarc({"list", "--json", "all.qva"}, dir.path()).out))
        names.push_back(m.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"d\\a.txt", "d\\shadow", "d\\sub\\c.txt", "named.txt"}));
}

// The new archive takes the permissions of the file it replaces, never more than the umask
// lets a new file have.
TEST(PackInputs, AReplacedOutputKeepsItsPermissions) {
    ScratchDir dir;
    testsupport::WriteFile(dir / "a.txt", BytesOf("a"));
    const struct {
        int before;  // -1: no file yet
        mode_t umask;
        int after;
    } cases[] = {{0600, 022, 0600}, {0640, 022, 0640}, {0755, 022, 0755},
                 {0666, 077, 0600}, {-1, 022, 0644},   {-1, 077, 0600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " under " + std::to_string(c.umask));
        fs::remove(dir / "out.qva");
        if (c.before >= 0) {
            testsupport::WriteFile(dir / "out.qva", BytesOf("old"));
            ASSERT_EQ(chmod((dir / "out.qva").c_str(), static_cast<mode_t>(c.before)), 0);
        }
        const mode_t saved = umask(c.umask);  // the child's
        const qvarctest::Result r = Qvarc({"pack", "-q", "-o", "out.qva", "a.txt"}, dir.path());
        umask(saved);
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st {};
        ASSERT_EQ(stat((dir / "out.qva").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.after));
    }
}

// ---- standard input -------------------------------------------------------------------------

// 100 MB of zeros on standard input are no archive, and said so from their first bytes: nothing
// like the whole stream is copied first. TMPDIR is a 1 MiB file system where one can be mounted,
// and every run also has a file-size limit of 1 MiB, which a copy of the stream would pass.
TEST(StandardInput, ZerosAreNoArchiveWithoutCopyingThem) {
    ScratchDir dir;
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    struct SmallFileSystem {
        const fs::path& at;
        bool mounted = geteuid() == 0 && mount("qvtmp", at.c_str(), "tmpfs", 0, "size=1m") == 0;
        ~SmallFileSystem() {
            if (mounted) umount(at.c_str());
        }
    } small{tmp};
    signal(SIGPIPE, SIG_IGN);  // qvarc stops reading early
    const std::string zeros(1 << 20, '\0');
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"list", "-"},
                                               {"test", "-"},
                                               {"extract", "-d", "out", "-"},
                                               {"list", "--offset", "100000", "-"}}) {
        SCOPED_TRACE(args.front() + (args.size() > 2 ? " " + args[1] : ""));
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        Running::Setup setup;
        setup.fileSizeLimit = 1 << 20;
        setup.tmpdir = tmp.string();
        setup.input = pipeFds[0];
        Running run(args, dir.path(), setup);
        close(pipeFds[0]);
        for (int i = 0; i < 100; ++i) {
            if (write(pipeFds[1], zeros.data(), zeros.size()) < 0) break;  // it stopped reading
        }
        close(pipeFds[1]);
        ASSERT_TRUE(run.Wait());
        ASSERT_TRUE(WIFEXITED(run.Status())) << "killed by signal " << WTERMSIG(run.Status());
        EXPECT_EQ(WEXITSTATUS(run.Status()), 2);
        const std::string where = args[1] == "--offset" ? "at byte 100000" : "at byte 0 or 8480";
        EXPECT_EQ(run.Err(),
                  "qvarc: -: not an archive of this kind (no archive signature " + where + ")\n");
    }
    // A real archive on standard input is still copied there and read.
    const Bytes archive = writer::BuildArchive({qvarctest::MakeMember("a.txt", BytesOf("a"))});
    const qvarctest::Result listed = qvarctest::QvarcWithInput(
        {"list", "-"}, dir.path(), std::string(archive.begin(), archive.end()));
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("a.txt"), std::string::npos);
}

}  // namespace
