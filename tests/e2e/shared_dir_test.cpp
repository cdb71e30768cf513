// SPDX-License-Identifier: MIT
// The built qvlaunch in a sticky, world-writable Windows directory that a second user (uid 65534)
// shares and attacks: names that differ from the program's in case only, planted before a run or
// made during it, and locks on the temporary file. The launcher runs as the superuser, who may
// remove the other user's names, and as a third user (uid 65533), whom the sticky directory does
// not let remove them. Every case needs the superuser (to be the other users) and is skipped
// without it.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tools/writer/corpus.h"
#include "tools/writer/writer.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::BytesOf;
using testsupport::Finished;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::WriteFile;

constexpr char ExtractFailed[] = "Quorvane Setup: Unable to extract setup program\n";
constexpr uid_t Attacker = 65534;  // the other user
constexpr uid_t Victim = 65533;    // a user who is not the superuser, running the launcher
constexpr uid_t Root = 0;
constexpr char Setpriv[] = "/usr/bin/setpriv";

// Becomes `uid` (and the group of that number), with no other groups. For a forked child only.
void Become(uid_t uid) {
    if (uid == Root) return;
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(125);
}

// A process of another user, running `work` until it is stopped. The parent goes on once `work`
// has called the function it is given (a loop calls it before it starts) or has returned.
class OtherUser {
  public:
    using Ready = std::function<void()>;
    OtherUser(uid_t uid, const std::function<void(const Ready&)>& work) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            Become(uid);
            bool told = false;
            Ready tell = [&] {
                if (told) return;
                told = true;
                char one = 1;
                if (write(ready[1], &one, 1) != 1) _exit(1);
            };
            work(tell);
            tell();
            for (;;) pause();
        }
        close(ready[1]);
        char one = 0;
        if (pid_ > 0 && read(ready[0], &one, 1) != 1) one = 0;
        close(ready[0]);
    }
    ~OtherUser() { Stop(); }
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;

  private:
    pid_t pid_ = -1;
};

// What can be seen of a name: whether it is there, bytes, mode, owner.
struct Look {
    bool present = false;
    Bytes bytes;
    mode_t mode = 0;
    uid_t owner = 0;
    bool operator==(const Look&) const = default;
};

Look LookAt(const fs::path& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return {};
    return {true, S_ISREG(info.st_mode) ? ReadFile(path) : Bytes{}, info.st_mode, info.st_uid};
}

// Writes a file of `owner`, with `mode`.
void Plant(const fs::path& path, const std::string& content, uid_t owner, mode_t mode) {
    WriteFile(path, BytesOf(content));
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

class SharedWindowsDir : public ::testing::Test {
  protected:
    void SetUp() override {
        launcher_ = testsupport::BinDir() / "qvlaunch";
        if (!fs::exists(launcher_)) GTEST_SKIP() << "qvlaunch not built";
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs the superuser, to be the users 65533 and 65534 in a shared "
                            "directory";
        }
        if (!fs::exists(Setpriv)) GTEST_SKIP() << Setpriv << " (util-linux) is needed";
        chmod(dir_.path().c_str(), 0755);
        windows_ = dir_ / "windows";
        results_ = dir_ / "results";
        fs::create_directory(windows_);
        fs::create_directory(results_);
        chmod(windows_.c_str(), 01777);  // sticky and world-writable, as /tmp
        chmod(results_.c_str(), 0777);
        // The runner keeps the bytes of the program it is handed, one file per run.
        runner_ = dir_ / "runner.sh";
        std::ofstream(runner_) << "#!/bin/sh\n"
                               << "r='" << results_.string() << "'\n"
                               << "cat \"$1\" > \"$r/got.$$\" 2>/dev/null || echo unreadable > "
                                  "\"$r/got.$$\"\n"
                               << "mv \"$r/got.$$\" \"$r/started.$$\"\n";
        chmod(runner_.c_str(), 0755);
        program_ = writer::MakeCorpus(writer::Kind::Executable, 30000, 21);
        writer::Member setup;
        setup.name = "_QVSETUP.EXE";
        setup.dateTime = writer::DosDateTime(1996, 3, 4, 5, 6, 8);
        setup.data = program_;
        installer_ = dir_ / "install.exe";
        WriteFile(installer_, writer::BuildInstaller(writer::BuildArchive({setup})));
        chmod(installer_.c_str(), 0644);
    }

    // Runs the launcher as `uid` (through setpriv, for a user other than the superuser).
    Finished Launch(uid_t uid) {
        std::vector<std::string> argv = {launcher_.string(), installer_.string()};
        if (uid != Root) {
            std::string id = std::to_string(uid);
            argv.insert(argv.begin(),
                        {Setpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups"});
        }
        return testsupport::RunProgram(
            argv, {"WINDIR=" + windows_.string(), "QVLAUNCH_RUNNER=" + runner_.string()},
            dir_ / "stderr");
    }

    // What the runners were handed, once `expected` of them have run (or ten seconds passed).
    std::vector<Bytes> Started(size_t expected) const {
        std::vector<Bytes> got;
        for (int i = 0; i < 500; ++i) {
            got.clear();
            for (const auto& entry : fs::directory_iterator(results_)) {
                if (entry.path().filename().string().rfind("started.", 0) == 0) {
                    got.push_back(ReadFile(entry.path()));
                }
            }
            if (got.size() >= expected) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return got;
    }

    void ExpectStartedOnlyOurs(size_t expected) {
        // A moment more, so that a start that should not have been would be seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::vector<Bytes> got = Started(expected);
        EXPECT_EQ(got.size(), expected);
        for (const Bytes& bytes : got) EXPECT_TRUE(bytes == program_) << "another program ran";
    }

    void ClearStarted() {
        for (const auto& entry : fs::directory_iterator(results_)) fs::remove(entry);
    }

    // The new program is in place: the running user's, readable and writable by that user only.
    void ExpectNewProgram(uid_t owner) {
        struct stat info {};
        ASSERT_EQ(lstat(target().c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_uid, owner);
        EXPECT_EQ(info.st_mode & 0077, 0u) << std::oct << info.st_mode;
        EXPECT_EQ(ReadFile(target()), program_);
    }

    fs::path target() const { return windows_ / "_QVSETUP.EXE"; }
    fs::path temp() const { return windows_ / "$qvsetup.tmp"; }

    ScratchDir dir_;
    fs::path launcher_, windows_, results_, runner_, installer_;
    Bytes program_;
};

// ---- case twins ------------------------------------------------------------------------------

TEST_F(SharedWindowsDir, ACaseTwinPlantedByAnotherUserIsRemovedWhereTheDirectoryLetsUs) {
    for (const char* twinName : {"_qvsetup.exe", "_QvSetup.Exe"}) {
        for (bool older : {true, false}) {
            SCOPED_TRACE(std::string(twinName) + (older ? " beside an older target" : " alone"));
            for (const auto& entry : fs::directory_iterator(windows_)) fs::remove(entry);
            ClearStarted();
            if (older) Plant(target(), "older setup", Root, 0644);
            fs::path twin = windows_ / twinName;
            Plant(twin, "#!/bin/sh\necho not yours\n", Attacker, 0755);

            Finished run = Launch(Root);
            EXPECT_EQ(run.exitCode, 0);
            EXPECT_EQ(run.errors, "");
            EXPECT_FALSE(LookAt(twin).present) << "the other user's twin is removed";
            ExpectNewProgram(Root);
            EXPECT_FALSE(LookAt(temp()).present);
            ExpectStartedOnlyOurs(1);
        }
    }
}

TEST_F(SharedWindowsDir, ACaseTwinThatStaysFailsTheRunAndLeavesEverythingAsItWas) {
    for (bool older : {true, false}) {
        SCOPED_TRACE(older ? "beside an older target" : "alone");
        for (const auto& entry : fs::directory_iterator(windows_)) fs::remove(entry);
        ClearStarted();
        if (older) Plant(target(), "older setup", Victim, 0644);
        fs::path twin = windows_ / "_qvsetup.exe";
        Plant(twin, "#!/bin/sh\necho not yours\n", Attacker, 0755);
        Look targetBefore = LookAt(target());
        Look twinBefore = LookAt(twin);
        // Again and again: nothing is stranded that would change the next run.
        for (int i = 0; i < 3; ++i) {
            Finished run = Launch(Victim);
            EXPECT_EQ(run.exitCode, 0);
            EXPECT_EQ(run.errors, ExtractFailed);
            EXPECT_EQ(LookAt(target()), targetBefore);
            EXPECT_EQ(LookAt(twin), twinBefore);
            EXPECT_FALSE(LookAt(temp()).present) << "no temporary file is stranded";
        }
        ExpectStartedOnlyOurs(0);
    }
}

// The other user makes "_qvsetup.exe", the name the launcher starts, and takes it away again, as
// fast as it can while the launcher runs again and again: a run starts its own new program or
// says that it could not extract it, and then nothing of the user's has changed.
TEST_F(SharedWindowsDir, ACaseTwinMadeDuringTheRunIsNeverStarted) {
    const fs::path twin = windows_ / "_qvsetup.exe";
    for (uid_t user : {Root, Victim}) {
        SCOPED_TRACE(user == Root ? "as the superuser" : "as another user");
        for (const auto& entry : fs::directory_iterator(windows_)) fs::remove(entry);
        ClearStarted();
        Plant(target(), "older setup", user, 0644);
        OtherUser attacker(Attacker, [&](const OtherUser::Ready& ready) {
            ready();
            std::string bytes = "#!/bin/sh\necho not yours\n";
            for (;;) {
                int fd = open(twin.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
                if (fd >= 0) {
                    if (write(fd, bytes.data(), bytes.size()) < 0) _exit(1);
                    close(fd);
                }
                usleep(2000);
                unlink(twin.c_str());
                usleep(500);
            }
        });
        size_t started = 0;
        int failed = 0;
        for (int i = 0; i < 100; ++i) {
            Look before = LookAt(target());
            Finished run = Launch(user);
            EXPECT_EQ(run.exitCode, 0);
            if (run.errors == "") {
                ++started;
            } else {
                EXPECT_EQ(run.errors, ExtractFailed);
                EXPECT_EQ(LookAt(target()), before) << "a failed run changes nothing";
                ++failed;
            }
            EXPECT_FALSE(LookAt(temp()).present) << "no temporary file is stranded";
        }
        attacker.Stop();
        // The superuser may remove the other user's name: every run goes on.
        if (user == Root) {
            EXPECT_EQ(failed, 0);
        }
        ExpectStartedOnlyOurs(started);
        if (started > 0) {
            ExpectNewProgram(user);
        }
    }
}

// The other user tries, as fast as it can, to make a file of the target's own name: that name is
// never free for a moment (the new program takes the older one's place in one step), so every
// run of a user whom the directory does not let remove the other user's files goes on.
TEST_F(SharedWindowsDir, TheTargetsNameIsNeverFreeForAnotherUserToTake) {
    Plant(target(), "older setup", Victim, 0644);
    const fs::path name = target();
    OtherUser attacker(Attacker, [&](const OtherUser::Ready& ready) {
        ready();
        for (;;) {
            int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
            if (fd >= 0)
                for (;;) pause();  // taken: it is kept
        }
    });
    for (int i = 0; i < 100; ++i) {
        Finished run = Launch(Victim);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.errors, "");
        EXPECT_FALSE(LookAt(temp()).present) << "no temporary file is stranded";
    }
    attacker.Stop();
    ExpectNewProgram(Victim);
    ExpectStartedOnlyOurs(100);
}

// ---- locks on the temporary file -------------------------------------------------------------

// A "$qvsetup.tmp" that the other user holds locked: the run does not wait for it. It removes the
// name where the directory lets it and goes on, or fails at once.
TEST_F(SharedWindowsDir, ALockOfAnotherUserIsNeverWaitedFor) {
    struct Case {
        const char* what;
        uid_t owner;   // of the planted temporary file
        uid_t runner;  // who runs the launcher
        bool goesOn;
    } cases[] = {
        {"the other user's file, the superuser running", Attacker, Root, true},
        {"the superuser's own file of mode 0644", Root, Root, true},
        {"the other user's file, a user running", Attacker, Victim, false},
        {"the user's own file of mode 0644", Victim, Victim, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& entry : fs::directory_iterator(windows_)) fs::remove(entry);
        ClearStarted();
        Plant(target(), "older setup", c.runner, 0644);
        Plant(temp(), "left by a run that was killed", c.owner, 0644);
        Look targetBefore = LookAt(target());
        Look tempBefore = LookAt(temp());
        const fs::path held = temp();
        OtherUser holder(Attacker, [&](const OtherUser::Ready&) {
            int fd = open(held.c_str(), O_RDONLY);
            if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        });

        auto start = std::chrono::steady_clock::now();
        Finished run = Launch(c.runner);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 5.0) << "the run waited for the lock";
        EXPECT_EQ(run.exitCode, 0);
        if (c.goesOn) {
            EXPECT_EQ(run.errors, "");
            ExpectNewProgram(c.runner);
            EXPECT_FALSE(LookAt(temp()).present);
            ExpectStartedOnlyOurs(1);
        } else {
            EXPECT_EQ(run.errors, ExtractFailed);
            EXPECT_EQ(LookAt(target()), targetBefore);
            EXPECT_EQ(LookAt(temp()), tempBefore) << "the other user's file stays as it was";
            ExpectStartedOnlyOurs(0);
        }
        holder.Stop();
    }
}

}  // namespace
