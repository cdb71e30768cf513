// SPDX-License-Identifier: MIT
// The file that `pack -o OUT` and `refront -o OUT` write: made under a new name that cannot be
// guessed (".qvarc-" and 16 lowercase hexadecimal digits), beside OUT, and renamed into OUT's
// place only once it is whole and on disk. OUT must be a new name or a regular file, and none of
// the command's inputs. A replaced OUT's permissions carry over (within the umask). A signal
// that ends the run removes the new file; the ones a killed run left beside OUT (regular files
// of this user of that naming, older than QV_STALE_MINUTES) are removed when the next is made.
#ifndef QV_TOOLS_QVARC_OUTPUT_H
#define QV_TOOLS_QVARC_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvarc {

// The new file's name: TempPrefix and 16 lowercase hexadecimal digits.
constexpr char TempPrefix[] = ".qvarc-";
inline bool IsTempName(const std::string& name) {
    const size_t prefix = sizeof TempPrefix - 1;
    if (name.size() != prefix + 16 || name.compare(0, prefix, TempPrefix) != 0) return false;
    return name.find_first_not_of("0123456789abcdef", prefix) == std::string::npos;
}

// The identity of a file on this system, for "is OUT one of the inputs?".
struct FileId {
    uint64_t device = 0;  // on Windows: the volume's serial number
    uint64_t inode = 0;   // on Windows: the file index
    bool operator==(const FileId&) const = default;
};

// The identity of the file at `path` (following symbolic links); false when it cannot be had.
bool IdentifyFile(const std::string& path, FileId& id);
// The same of an open descriptor.
bool IdentifyDescriptor(int fd, FileId& id);

class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();  // a file not committed is removed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Checks `path`, clears what killed runs left beside it and creates the new file. Refuses a
    // path whose last part is a symbolic link, a folder, a device or anything but a regular file,
    // and one that is any of `inputs`. On failure returns false with `error` saying why, in one
    // line.
    bool Create(const std::string& path, const std::vector<FileId>& inputs, std::string& error);

    // The descriptor of the new file, open for writing (and reading), at its start.
    int Descriptor() const { return fd_; }
    // Writes all of `bytes` at the current position.
    bool Write(const void* bytes, size_t count);

    // Flushes the file to disk and gives it OUT's name. On failure the new file is removed, OUT
    // is left as it was, and `error` says why.
    bool Commit(std::string& error);
    // Removes the new file; OUT is left as it was.
    void Discard();

  private:
#ifdef _WIN32
    void* handle_ = nullptr;  // the new file's, until it is closed
    std::wstring target_;     // OUT in its long form
    std::wstring tempPath_;
#endif
    int dir_ = -1;
    int fd_ = -1;
    std::string name_;  // OUT's last part
    std::string temp_;  // the new file's name in the same folder
    std::string path_;  // OUT as given, for messages
};

}  // namespace qvarc

#endif  // QV_TOOLS_QVARC_OUTPUT_H
