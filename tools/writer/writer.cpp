// The archive writer. The compressor is a greedy or lazy LZSS matcher over hash chains of
// three-byte prefixes; see writer.h for the layout it writes.
#include "tools/writer/writer.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace writer {
namespace {

// ---- compressor ------------------------------------------------------------------------------

constexpr int HashBits = 15;
constexpr uint32_t HashSize = 1u << HashBits;
constexpr uint32_t ChainSize = 8192;  // a power of two above MaxMatchDistance
constexpr uint32_t ChainMask = ChainSize - 1;
static_assert(ChainSize > MaxMatchDistance, "a chain link lives as long as its window");
static_assert(MaxMatchDistance + 2 == HistorySize, "the reader carries two bytes more");

struct LevelParams {
    int depth;  // chain links followed per search
    bool lazy;  // try the next position before taking a match
};

constexpr LevelParams Levels[MaxLevel + 1] = {
    {0, false},  {4, false}, {8, false},  {16, false}, {32, false},
    {64, false}, {32, true}, {128, true}, {512, true}, {4096, true},
};

struct Match {
    size_t length = 0;
    size_t distance = 0;
};

class Matcher {
  public:
    Matcher(std::span<const uint8_t> data, int depth)
        : data_(data), depth_(depth), head_(HashSize, -1), prev_(ChainSize, -1) {}

    // The longest match at `pos` of at most `limit` bytes (length 0 when there is none of at
    // least MinMatchLength). Every position before `pos` is entered in the chains first.
    Match Find(size_t pos, size_t limit) {
        InsertUpTo(pos);
        Match best;
        if (limit < MinMatchLength || pos + MinMatchLength > data_.size()) return best;
        limit = std::min(limit, MaxMatchLength);
        const uint8_t* here = data_.data() + pos;
        size_t bestLength = MinMatchLength - 1;
        int32_t candidate = head_[Hash(pos)];
        for (int steps = depth_; candidate >= 0 && steps > 0; --steps) {
            const size_t distance = pos - static_cast<size_t>(candidate);
            if (distance > MaxMatchDistance) break;  // chains run from near to far
            if (distance >= MinMatchDistance) {
                const uint8_t* there = data_.data() + candidate;
                if (there[bestLength] == here[bestLength]) {
                    size_t length = 0;
                    while (length < limit && there[length] == here[length]) ++length;
                    if (length > bestLength) {
                        bestLength = length;
                        best = {length, distance};
                        if (length == limit) break;
                    }
                }
            }
            candidate = prev_[static_cast<uint32_t>(candidate) & ChainMask];
        }
        return best;
    }

  private:
    uint32_t Hash(size_t pos) const {
        const uint32_t v = static_cast<uint32_t>(data_[pos]) |
                           static_cast<uint32_t>(data_[pos + 1]) << 8 |
                           static_cast<uint32_t>(data_[pos + 2]) << 16;
        return (v * 2654435761u) >> (32 - HashBits);
    }

    void InsertUpTo(size_t pos) {
        const size_t end = std::min(pos, data_.size() >= 2 ? data_.size() - 2 : 0);
        for (; next_ < end; ++next_) {
            const uint32_t h = Hash(next_);
            prev_[next_ & ChainMask] = head_[h];
            head_[h] = static_cast<int32_t>(next_);
        }
        if (next_ < pos) next_ = pos;  // the last two bytes start no three-byte prefix
    }

    std::span<const uint8_t> data_;
    int depth_;
    std::vector<int32_t> head_;
    std::vector<int32_t> prev_;
    size_t next_ = 0;  // first position not yet in the chains
};

// Collects one block's items into groups of a flag byte and up to eight items.
class BlockBuilder {
  public:
    void Literal(uint8_t byte) {
        OpenItem();
        bytes_.push_back(byte);
    }

    void MatchItem(size_t length, size_t distance) {
        OpenItem();
        bytes_[flagIndex_] |= static_cast<uint8_t>(0x80u >> (items_ - 1));
        const uint16_t word =
            static_cast<uint16_t>((length - MinMatchLength) << 12 | (distance - MinMatchDistance));
        bytes_.push_back(static_cast<uint8_t>(word & 0xFF));
        bytes_.push_back(static_cast<uint8_t>(word >> 8));
    }

    // The block's bytes. The unused bits of the last flag byte are already 0; a full last group
    // gets one more zero flag byte.
    Block Finish() {
        if (items_ == 8) bytes_.push_back(0);
        items_ = 0;
        return std::move(bytes_);
    }

  private:
    void OpenItem() {
        if (bytes_.empty() || items_ == 8) {
            flagIndex_ = bytes_.size();
            bytes_.push_back(0);
            items_ = 0;
        }
        ++items_;
    }

    Block bytes_;
    size_t flagIndex_ = 0;
    int items_ = 0;  // items in the open group
};

void PutLe16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

int32_t CheckedSize(size_t size, const char* what) {
    if (size > static_cast<size_t>(INT32_MAX))
        throw std::invalid_argument(std::string(what) + " does not fit 31 bits");
    return static_cast<int32_t>(size);
}

}  // namespace

Blocks CompressBlocks(std::span<const uint8_t> data, int level) {
    if (level < 0 || level > MaxLevel)
        throw std::invalid_argument("compression level out of range");
    CheckedSize(data.size(), "member size");
    const LevelParams params = Levels[level];
    Matcher matcher(data, params.depth);
    Blocks blocks;
    for (size_t blockStart = 0; blockStart < data.size(); blockStart += BlockOutputSize) {
        const size_t blockEnd = std::min(data.size(), blockStart + BlockOutputSize);
        BlockBuilder block;
        size_t pos = blockStart;
        Match pending;  // a match already found at pos, from the lazy look-ahead
        bool havePending = false;
        while (pos < blockEnd) {
            Match m = havePending ? pending : Match{};
            if (!havePending && params.depth > 0) m = matcher.Find(pos, blockEnd - pos);
            havePending = false;
            if (m.length >= MinMatchLength && params.lazy && m.length < MaxMatchLength &&
                pos + 1 < blockEnd) {
                const Match next = matcher.Find(pos + 1, blockEnd - pos - 1);
                if (next.length > m.length) {
                    block.Literal(data[pos]);
                    ++pos;
                    pending = next;
                    havePending = true;
                    continue;
                }
            }
            if (m.length >= MinMatchLength) {
                block.MatchItem(m.length, m.distance);
                pos += m.length;
            } else {
                block.Literal(data[pos]);
                ++pos;
            }
        }
        blocks.push_back(block.Finish());
    }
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
    for (const Block& b : blocks) total += 2 + b.size();
    out.reserve(total);
    for (const Block& b : blocks) {
        if (b.size() > 0xFFFF) throw std::invalid_argument("block longer than 65535 bytes");
        PutLe16(out, static_cast<uint16_t>(b.size()));
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

std::vector<uint8_t> EncodeMember(const Member& member) {
    if (member.name.size() > MaxNameLength) throw std::invalid_argument("name over 255 bytes");
    const std::vector<uint8_t> stream = FrameBlocks(member.blocks ? *member.blocks
                                                    : (member.flags & FlagCompressed) != 0
                                                        ? CompressBlocks(member.data, member.level)
                                                        : StoreBlocks(member.data));
    const int32_t originalSize =
        member.originalSize ? *member.originalSize : CheckedSize(member.data.size(), "member size");
    const int32_t packedSize =
        member.packedSize ? *member.packedSize : CheckedSize(stream.size(), "block stream");

    std::vector<uint8_t> out;
    out.reserve(TerminatorSize + member.name.size() + stream.size());
    out.push_back(static_cast<uint8_t>(member.name.size()));
    out.insert(out.end(), member.name.begin(), member.name.end());
    out.push_back(member.flags);
    PutLe32(out, member.dateTime);
    PutLe32(out, static_cast<uint32_t>(originalSize));
    PutLe32(out, static_cast<uint32_t>(packedSize));
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

std::vector<uint8_t> BuildArchive(const std::vector<Member>& members, bool terminator) {
    std::vector<uint8_t> out = {0x00, 0x01};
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
    if (year < 1980 || year > 2107 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        throw std::invalid_argument("date or time outside the DOS range");
    const uint32_t date = static_cast<uint32_t>((year - 1980) << 9 | month << 5 | day);
    const uint32_t time = static_cast<uint32_t>(hour << 11 | minute << 5 | second / 2);
    return date << 16 | time;
}

uint32_t DosDateTimeFromTime(std::time_t t) {
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) throw std::invalid_argument("time not representable");
    const int year = tm.tm_year + 1900;
    if (year < 1980) return DosDateTime(1980, 1, 1, 0, 0, 0);
    if (year > 2107) return DosDateTime(2107, 12, 31, 23, 59, 58);
    return DosDateTime(year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                       std::min(tm.tm_sec, 59));
}

std::time_t TimeFromDosDateTime(uint32_t dateTime) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(dateTime >> 25) + 80;
    tm.tm_mon = static_cast<int>((dateTime >> 21) & 0x0F) - 1;
    tm.tm_mday = static_cast<int>((dateTime >> 16) & 0x1F);
    tm.tm_hour = static_cast<int>((dateTime >> 11) & 0x1F);
    tm.tm_min = static_cast<int>((dateTime >> 5) & 0x3F);
    tm.tm_sec = static_cast<int>(dateTime & 0x1F) * 2;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

}  // namespace writer
