#include "tools/qvarc/reader.h"

#include <cerrno>
#include <cstring>

#include "archive/decoder.h"

namespace qvarc {

namespace {

constexpr size_t HeaderFixedSize = 13;  // flags, date-time and both sizes

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string FaultText(archive::BlockFault fault) {
    switch (fault) {
        case archive::BlockFault::StoredTooLong:
            return "stored block longer than " + std::to_string(archive::MaxStoredBlock) + " bytes";
        case archive::BlockFault::InputOverrun:
            return "compressed data runs past the end of the block";
        case archive::BlockFault::HistoryUnderrun:
            return "a match reaches before the member's first byte";
        case archive::BlockFault::OutputOverrun:
            return "an item runs past the block's " + std::to_string(archive::BlockOutputSize) +
                   " output bytes";
        case archive::BlockFault::PastOriginalSize:
            return "an item runs past OriginalSize";
        case archive::BlockFault::None:
            break;
    }
    return "the decoder rejects the block";
}

}  // namespace

InputFile::~InputFile() {
    if (file_ != nullptr) std::fclose(file_);
}

bool InputFile::Open(const std::string& path, std::string& error) {
    file_ = std::fopen(path.c_str(), "rb");
    if (file_ == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    if (fseeko(file_, 0, SEEK_END) != 0 || (size_ = ftello(file_)) < 0) {
        error = std::strerror(errno);
        std::fclose(file_);
        file_ = nullptr;
        return false;
    }
    return true;
}

bool InputFile::ReadAt(int64_t offset, void* buffer, size_t count) {
    if (offset < 0 || offset > size_ || static_cast<int64_t>(count) > size_ - offset) return false;
    if (count == 0) return true;
    if (fseeko(file_, offset, SEEK_SET) != 0) return false;
    return std::fread(buffer, 1, count, file_) == count;
}

std::string Scan::Problem() const {
    std::string at = " (byte " + std::to_string(stopOffset) + ")";
    switch (end) {
        case ScanEnd::Terminator:
            return {};
        case ScanEnd::NoTerminator:
            return "the archive ends without its terminator" + at;
        case ScanEnd::CutHeader:
            return "the file ends inside a member header" + at;
        case ScanEnd::NegativeSize:
            return "a member has a negative size; nothing behind it can be found" + at;
        case ScanEnd::CutData:
            return "the file ends inside the data of its last member" + at;
    }
    return {};
}

std::optional<Scan> ScanArchive(InputFile& file, int64_t offset) {
    uint8_t signature[2];
    if (!file.ReadAt(offset, signature, sizeof signature) || signature[0] != 0x00 ||
        signature[1] != 0x01) {
        return std::nullopt;
    }
    Scan scan;
    scan.offset = offset;
    int64_t position = offset + 2;
    for (;;) {
        scan.stopOffset = position;
        if (position == file.Size()) {
            scan.end = ScanEnd::NoTerminator;
            return scan;
        }
        uint8_t length = 0;
        Member member;
        member.headerOffset = position;
        member.name.resize(0);
        if (!file.ReadAt(position, &length, 1)) {
            scan.end = ScanEnd::CutHeader;
            return scan;
        }
        member.name.resize(length);
        uint8_t fixed[HeaderFixedSize];
        if (!file.ReadAt(position + 1, member.name.data(), length) ||
            !file.ReadAt(position + 1 + length, fixed, sizeof fixed)) {
            scan.end = ScanEnd::CutHeader;
            return scan;
        }
        member.flags = fixed[0];
        member.dateTime = Le32(fixed + 1);
        member.originalSize = static_cast<int32_t>(Le32(fixed + 5));
        member.packedSize = static_cast<int32_t>(Le32(fixed + 9));
        member.dataOffset = position + 1 + length + static_cast<int64_t>(HeaderFixedSize);

        bool terminator = length == 0 && member.flags == 0 && member.dateTime == 0 &&
                          member.originalSize == 0 && member.packedSize == 0;
        if (terminator) {
            scan.stopOffset = member.dataOffset;
            scan.trailingBytes = file.Size() - member.dataOffset;
            scan.end = ScanEnd::Terminator;
            return scan;
        }
        scan.members.push_back(member);
        if (member.originalSize < 0 || member.packedSize < 0) {
            scan.end = ScanEnd::NegativeSize;
            return scan;
        }
        position = member.dataOffset + member.packedSize;
        if (position > file.Size()) {
            scan.stopOffset = file.Size();
            scan.end = ScanEnd::CutData;
            return scan;
        }
    }
}

std::optional<Scan> FindArchive(InputFile& file, std::optional<int64_t> offset) {
    if (offset) return ScanArchive(file, *offset);
    if (auto scan = ScanArchive(file, 0)) return scan;
    return ScanArchive(file, InstallerArchiveOffset);
}

Verdict VerifyMember(InputFile& file, const Member& member, const OutputSink& output) {
    Verdict verdict;
    if (member.originalSize < 0) {
        verdict.problem = "negative OriginalSize " + std::to_string(member.originalSize);
        return verdict;
    }
    if (member.packedSize < 0) {
        verdict.problem = "negative PackedSize " + std::to_string(member.packedSize);
        return verdict;
    }
    int64_t available = file.Size() - member.dataOffset;
    if (member.packedSize > available) {
        verdict.problem = "truncated: the file ends " +
                          std::to_string(member.packedSize - available) +
                          " bytes short of the member's data";
        return verdict;
    }

    std::vector<uint8_t> input(archive::WorkBufferSize);
    std::vector<uint8_t> work(archive::WorkBufferSize, 0);
    int64_t consumed = 0;
    int32_t produced = 0;
    auto blockProblem = [&](const std::string& what) {
        return "block " + std::to_string(verdict.blocks + 1) + ": " + what;
    };
    while (consumed < member.packedSize) {
        if (verdict.blocks > 0 && produced >= member.originalSize) {
            verdict.problem = "sizes do not add up: OriginalSize is reached after " +
                              std::to_string(consumed) + " of PackedSize " +
                              std::to_string(member.packedSize) + " bytes";
            break;
        }
        if (member.packedSize - consumed < 2) {
            verdict.problem = blockProblem("PackedSize ends inside the block's length");
            break;
        }
        uint8_t framing[2];
        if (!file.ReadAt(member.dataOffset + consumed, framing, sizeof framing)) {
            verdict.problem = blockProblem("truncated");
            break;
        }
        uint32_t length = static_cast<uint32_t>(framing[0] | framing[1] << 8);
        if (length > archive::WorkBufferSize) {
            verdict.problem =
                blockProblem("length " + std::to_string(length) + " over the limit of " +
                             std::to_string(archive::WorkBufferSize));
            break;
        }
        if (consumed + 2 + length > member.packedSize) {
            verdict.problem =
                blockProblem("runs " + std::to_string(consumed + 2 + length - member.packedSize) +
                             " bytes past PackedSize");
            break;
        }
        if (!file.ReadAt(member.dataOffset + consumed + 2, input.data(), length)) {
            verdict.problem = blockProblem("truncated");
            break;
        }
        archive::BlockFault fault = archive::BlockFault::None;
        uint16_t end =
            archive::DecodeBlock(input.data(), static_cast<uint16_t>(length), member.flags,
                                 member.originalSize, produced, work.data(), &fault);
        if (end == archive::BadBlock) {
            verdict.problem = blockProblem(FaultText(fault));
            break;
        }
        if (output && !output(work.data() + archive::HistorySize,
                              static_cast<size_t>(end - archive::HistorySize), produced)) {
            verdict.problem = "stopped";
            break;
        }
        archive::CarryHistory(work.data());
        consumed += 2 + length;
        ++verdict.blocks;
    }
    verdict.produced = produced;
    if (verdict.Sound() && produced != member.originalSize) {
        verdict.problem = "sizes do not add up: the blocks give " + std::to_string(produced) +
                          " bytes, OriginalSize is " + std::to_string(member.originalSize);
    }
    return verdict;
}

std::string FormatDosDateTime(uint32_t dateTime) {
    unsigned date = dateTime >> 16;
    unsigned time = dateTime & 0xFFFF;
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (date >> 9),
                  (date >> 5) & 0x0F, date & 0x1F, time >> 11, (time >> 5) & 0x3F,
                  (time & 0x1F) * 2);
    return text;
}

}  // namespace qvarc
