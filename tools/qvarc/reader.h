// A read-only view of an archive for the toolbox: the walk over its member headers and the check
// of one member's blocks with the archive reader's own decoder.
//
// Unlike the launcher's lookup, the walk goes on to the terminator (name length 0, every other
// field 0) so that every member is seen, also one behind an empty member, and it says why it
// stopped when it does not reach the terminator.
#ifndef QV_TOOLS_QVARC_READER_H
#define QV_TOOLS_QVARC_READER_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvarc {

constexpr int64_t InstallerArchiveOffset = 8480;

// A file opened for reading at arbitrary positions.
class InputFile {
  public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Opens `path`; on failure returns false and `error` says why.
    bool Open(const std::string& path, std::string& error);
    int64_t Size() const { return size_; }
    // Reads exactly `count` bytes at `offset`; false when the file holds fewer.
    bool ReadAt(int64_t offset, void* buffer, size_t count);

  private:
    std::FILE* file_ = nullptr;
    int64_t size_ = 0;
};

struct Member {
    std::string name;  // every stored name byte, Windows-1252, a zero byte included
    uint8_t flags = 0;
    uint32_t dateTime = 0;
    int32_t originalSize = 0;
    int32_t packedSize = 0;
    int64_t headerOffset = 0;  // file position of the member header
    int64_t dataOffset = 0;    // file position of the block stream

    bool Compressed() const { return (flags & 0x01) != 0; }
    // The name as the archive reader holds it: cut at the first zero byte.
    std::string CoreName() const { return name.substr(0, name.find('\0')); }
};

enum class ScanEnd {
    Terminator,    // the walk reached the terminator
    NoTerminator,  // the file ends at a member boundary, before a terminator
    CutHeader,     // the file ends inside a member header
    NegativeSize,  // the last member has a negative size: what follows cannot be found
    CutData,       // the last member's data reaches behind the end of the file
};

struct Scan {
    int64_t offset = 0;  // file position of the signature
    std::vector<Member> members;
    ScanEnd end = ScanEnd::Terminator;
    int64_t stopOffset = 0;     // file position where the walk stopped
    int64_t trailingBytes = 0;  // bytes behind the terminator

    bool Complete() const { return end == ScanEnd::Terminator; }
    // What is wrong with the archive as a whole; empty when the walk reached the terminator.
    std::string Problem() const;
};

// Walks the archive whose signature lies at `offset`; nothing when the signature is not there.
std::optional<Scan> ScanArchive(InputFile& file, int64_t offset);
// Looks for the archive at `offset` when given, else at 0, then at InstallerArchiveOffset.
std::optional<Scan> FindArchive(InputFile& file, std::optional<int64_t> offset);

// The outcome of decoding one member in full.
struct Verdict {
    std::string problem;  // empty when the member is sound
    int blocks = 0;       // blocks decoded
    int64_t produced = 0;

    bool Sound() const { return problem.empty(); }
};

// Receives each block's output and the member's output bytes so far; returns false to stop.
using OutputSink = std::function<bool(const uint8_t* bytes, size_t count, int64_t produced)>;

// Reads and decodes every block of `member`, handing each block's output to `output` when one is
// given. A member is sound when its blocks fill PackedSize exactly, each decodes within the
// decoder's limits, and together they give OriginalSize bytes, the last of them in the last
// block.
Verdict VerifyMember(InputFile& file, const Member& member, const OutputSink& output = {});

// A DOS packed date and time as "YYYY-MM-DD HH:MM:SS", the fields as stored.
std::string FormatDosDateTime(uint32_t dateTime);

}  // namespace qvarc

#endif  // QV_TOOLS_QVARC_READER_H
