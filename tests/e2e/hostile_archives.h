// SPDX-License-Identifier: MIT
// Archives whose headers lie about where a member's data ends, for the launcher on every host.
#ifndef QV_TESTS_E2E_HOSTILE_ARCHIVES_H
#define QV_TESTS_E2E_HOSTILE_ARCHIVES_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/writer/writer.h"

namespace hostile {

using Bytes = std::vector<uint8_t>;

inline void Append(Bytes& to, const Bytes& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// A first member whose PackedSize reaches beyond 2^31 - 1 from where its data starts, with a
// complete setup member and the terminator hidden right behind its header. A lookup that passes
// the first member's data lands behind the end of the file and finds nothing; one that stays
// where it was would find the hidden member.
inline Bytes FarSkip(const writer::Member& hidden) {
    writer::Member far;
    far.name = "DATA.BIN";
    far.flags = 0;
    far.blocks = writer::Blocks{};
    far.originalSize = 10;
    far.packedSize = 0x7FFFFFF0;
    Bytes archive = writer::BuildArchive({far}, false);
    Append(archive, writer::EncodeMember(hidden));
    archive.resize(archive.size() + writer::TerminatorSize, 0);
    return archive;
}

// A stored setup member with OriginalSize 200 and one block of 100 bytes, followed by a member
// whose header, read as block framing, is a block of 100 more bytes: a reader that does not stop
// at the setup member's PackedSize takes the next member's header for the rest of the setup
// program.
inline Bytes BlocksPastPackedSize(const std::string& setupName, uint32_t dateTime) {
    writer::Member setup;
    setup.name = setupName;
    setup.flags = 0;
    setup.dateTime = dateTime;
    setup.blocks = writer::Blocks{Bytes(100, 0x90)};
    setup.originalSize = 200;
    writer::Member next;
    next.name = std::string(1, '\0') + std::string(99, 'N');  // name length 100, then a zero
    next.flags = 0;
    next.data = Bytes(300, 0xCC);
    return writer::BuildArchive({setup, next});
}

// A stored setup member whose blocks end 50 bytes before its PackedSize says: accepted, as it
// always was.
inline Bytes StreamEndsBeforePackedSize(const writer::Member& setup) {
    writer::Member m = setup;
    m.flags = 0;
    m.blocks = writer::StoreBlocks(setup.data);
    Bytes stream = writer::FrameBlocks(*m.blocks);
    m.packedSize = static_cast<int32_t>(stream.size() + 50);
    Bytes archive = writer::BuildArchive({m}, false);
    archive.resize(archive.size() + 50, 0xEE);
    archive.resize(archive.size() + writer::TerminatorSize, 0);
    return archive;
}

}  // namespace hostile

#endif  // QV_TESTS_E2E_HOSTILE_ARCHIVES_H
