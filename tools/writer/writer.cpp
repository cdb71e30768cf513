// SPDX-License-Identifier: MIT
// The archive writer, whole members in memory; see writer.h for the layout it writes. The block
// compressor is the codec's (codec/lzss.h).
#include "tools/writer/writer.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "codec/lzss.h"
#include "common/dos_time.h"

namespace writer {
namespace {

void PutLe16(std::vector<uint8_t>& out, uint16_t v) {
    uint8_t bytes[2];
    format::WriteLe16(bytes, v);
    for (uint8_t b : bytes) out.push_back(b);
}

int32_t CheckedSize(size_t size, const char* what) {
    if (size > static_cast<size_t>(INT32_MAX))
        throw std::invalid_argument(std::string(what) + " does not fit 31 bits");
    return static_cast<int32_t>(size);
}

}  // namespace

Blocks CompressBlocks(std::span<const uint8_t> data, int level) {
    static_assert(DefaultLevel == qv::lzss::DefaultLevel && MaxLevel == qv::lzss::MaxLevel,
                  "the writer's levels are the compressor's");
    if (level < 0 || level > MaxLevel)
        throw std::invalid_argument("compression level out of range");
    CheckedSize(data.size(), "member size");
    Blocks blocks;
    qv::lzss::Compressor compressor(level);
    const qv::lzss::BlockSink sink = [&](const uint8_t* block, size_t size) {
        blocks.emplace_back(block, block + size);
    };
    compressor.Write(data.data(), data.size(), sink);
    compressor.Finish(sink);
    return blocks;
}

Blocks StoreBlocks(std::span<const uint8_t> data, size_t blockSize) {
    if (blockSize == 0 || blockSize > 0xFFFF) throw std::invalid_argument("stored block size");
    Blocks blocks;
    for (size_t start = 0; start < data.size(); start += blockSize) {
        const size_t end = std::min(data.size(), start + blockSize);
        blocks.emplace_back(data.begin() + static_cast<ptrdiff_t>(start),
                            data.begin() + static_cast<ptrdiff_t>(end));
    }
    return blocks;
}

std::vector<uint8_t> FrameBlocks(const Blocks& blocks) {
    std::vector<uint8_t> out;
    size_t total = 0;
    for (const Block& b : blocks) total += format::BlockFramingSize + b.size();
    out.reserve(total);
    for (const Block& b : blocks) {
        if (b.size() > 0xFFFF) throw std::invalid_argument("block longer than 65535 bytes");
        PutLe16(out, static_cast<uint16_t>(b.size()));
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

std::vector<uint8_t> EncodeMember(const Member& member) {
    if (member.name.size() > MaxNameLength)
        throw std::invalid_argument("name over " + std::to_string(MaxNameLength) + " bytes");
    const std::vector<uint8_t> stream = FrameBlocks(member.blocks ? *member.blocks
                                                    : (member.flags & FlagCompressed) != 0
                                                        ? CompressBlocks(member.data, member.level)
                                                        : StoreBlocks(member.data));
    const int32_t originalSize =
        member.originalSize ? *member.originalSize : CheckedSize(member.data.size(), "member size");
    const int32_t packedSize =
        member.packedSize ? *member.packedSize : CheckedSize(stream.size(), "block stream");

    std::vector<uint8_t> out;
    out.reserve(format::HeaderMinSize + member.name.size() + stream.size());
    out.push_back(static_cast<uint8_t>(member.name.size()));
    out.insert(out.end(), member.name.begin(), member.name.end());
    uint8_t fixed[format::HeaderFixedSize];
    format::WriteHeaderFields(fixed, {member.flags, member.dateTime, originalSize, packedSize});
    out.insert(out.end(), fixed, fixed + sizeof fixed);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

std::vector<uint8_t> BuildArchive(const std::vector<Member>& members, bool terminator) {
    std::vector<uint8_t> out;
    PutLe16(out, format::ArchiveSignature);
    for (const Member& m : members) {
        const std::vector<uint8_t> encoded = EncodeMember(m);
        out.insert(out.end(), encoded.begin(), encoded.end());
    }
    if (terminator) out.insert(out.end(), TerminatorSize, 0);
    return out;
}

std::vector<uint8_t> BuildInstaller(std::span<const uint8_t> archive,
                                    std::span<const uint8_t> stub) {
    static constexpr uint8_t Placeholder[] = {'M', 'Z'};
    if (stub.empty()) stub = Placeholder;
    if (stub.size() > InstallerPrefixSize)
        throw std::invalid_argument("stub longer than the installer prefix");
    std::vector<uint8_t> out(stub.begin(), stub.end());
    out.resize(InstallerPrefixSize, 0);
    out.insert(out.end(), archive.begin(), archive.end());
    return out;
}

uint32_t DosDateTime(int year, int month, int day, int hour, int minute, int second) {
    const int fields[] = {year, month, day, hour, minute, second};
    if (std::any_of(std::begin(fields), std::end(fields), [](int f) { return f < 0; }))
        throw std::invalid_argument("date or time outside the DOS range");
    const format::DosDateTime t{static_cast<unsigned>(year),   static_cast<unsigned>(month),
                                static_cast<unsigned>(day),    static_cast<unsigned>(hour),
                                static_cast<unsigned>(minute), static_cast<unsigned>(second)};
    if (!format::DosFieldsInRange(t))
        throw std::invalid_argument("date or time outside the DOS range");
    return format::PackDosDateTime(t);
}

uint32_t DosDateTimeFromTime(std::time_t t) {
    const std::optional<uint32_t> d = qv::common::DosDateTimeFromTime(t);
    if (!d) throw std::invalid_argument("time not representable");
    return *d;
}

std::time_t TimeFromDosDateTime(uint32_t dateTime) {
    return qv::common::TimeFromDosDateTime(dateTime);
}

}  // namespace writer
