// SPDX-License-Identifier: MIT
// Small helpers shared by the test suites: scratch directories, whole-file I/O, SHA-256 and the
// fixture manifest.
#ifndef QV_TESTS_SUPPORT_TEST_SUPPORT_H
#define QV_TESTS_SUPPORT_TEST_SUPPORT_H

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// A fresh directory under the system's temporary directory, removed with its content when the
// object goes.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

Bytes ReadFile(const std::filesystem::path& path);
// A qv_reader's read_at over a Bytes object (`user`): the bytes at `offset`, fewer at the end.
int64_t ReadAtBytes(void* user, uint64_t offset, void* buffer, size_t count);
void WriteFile(const std::filesystem::path& path, const Bytes& bytes);
Bytes BytesOf(const std::string& text);
Bytes FromHex(const std::string& hex);  // "14 61 62" or "146162"

// Copies `file` into `dir` with write permission for its owner; returns the copy's path.
std::filesystem::path WritableCopy(const std::filesystem::path& file, const ScratchDir& dir);

std::string Sha256Hex(const Bytes& bytes);

// The folder of the independent fixtures (env QV_FIXTURES), or empty when unknown.
std::filesystem::path FixturesDir();
// The folder of the built programs (env QV_BIN).
std::filesystem::path BinDir();

struct FixtureMember {
    std::string name;
    uint8_t flags;
    uint32_t dosDateTime;
    int32_t originalSize;
    int32_t packedSize;
    int blocks;
    std::string sha256;
};
struct Fixture {
    std::string file;
    int32_t archiveOffset;
    std::vector<FixtureMember> members;
};
// Parses manifest.json of the fixture folder; empty when there is none.
std::vector<Fixture> LoadFixtureManifest();

// How a program run by RunProgram ended.
struct Finished {
    int exitCode = -1;   // 128 + signal number when a signal ended it; -1 when it did not start
    std::string errors;  // what it wrote to standard error
};

// Runs `argv` (argv[0] a path) with standard input from /dev/null and standard error caught in
// `errorsFile`, and waits for it. `env` changes the environment: "NAME=value" sets a variable,
// "NAME" alone removes it. `fileLimit`, when given, becomes the child's RLIMIT_FSIZE, with
// SIGXFSZ ignored so that writes past it come up short.
Finished RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::filesystem::path& errorsFile,
                    std::optional<rlim_t> fileLimit = std::nullopt);

// The file's modification time as a DOS packed local date-time.
uint32_t DosDateTimeOfFile(const std::filesystem::path& path);

}  // namespace testsupport

#endif
