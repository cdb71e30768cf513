// SPDX-License-Identifier: MIT
// What kind of program a member holds, from its executable headers.
//
// Every such program starts with the DOS header "MZ"; its 32-bit field at 0x3C points at the new
// header of a Windows or OS/2 program: "NE" (16-bit Windows), "LE" or "LX" (virtual device drivers
// and OS/2), or "PE\0\0" followed by the machine type, whose optional header's magic tells PE32
// (0x10B) from PE32+ (0x20B). A DOS program leaves that field to its own code or data, so only a
// signature found where it points counts; anything else behind "MZ" is a DOS program.
#include <string.h>

#include "internal.h"

namespace {

constexpr size_t DosHeaderSize = 0x40;
constexpr size_t NewHeaderField = 0x3C;
// Bytes of the PE header read: signature (4), file header (20), the optional header's magic (2).
constexpr size_t PeHeadSize = 4 + 20 + 2;
constexpr size_t PeMagicAt = 4 + 20;
// A new header further in than this is not looked for: linkers put it within the first KiB.
constexpr uint32_t NewHeaderLimit = 1u << 20;
constexpr uint16_t MachineI386 = 0x014C;
constexpr uint16_t MachineAmd64 = 0x8664;
constexpr uint16_t MagicPe32 = 0x10B;
constexpr uint16_t MagicPe32Plus = 0x20B;

uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(Le16(p) | static_cast<uint32_t>(Le16(p + 2)) << 16);
}

// The kind from the new header's first bytes (`size` of them, at most PeHeadSize).
qv_program_kind KindOfNewHeader(const uint8_t* h, size_t size) {
    if (size >= 2 && h[0] == 'N' && h[1] == 'E') return QV_PROGRAM_WIN16;
    if (size >= 2 && h[0] == 'L' && (h[1] == 'E' || h[1] == 'X')) return QV_PROGRAM_OTHER;
    if (size >= 6 && memcmp(h, "PE\0\0", 4) == 0) {
        const uint16_t machine = Le16(h + 4);
        const uint16_t magic = size >= PeHeadSize ? Le16(h + PeMagicAt) : 0;
        if (machine == MachineI386 && magic != MagicPe32Plus) return QV_PROGRAM_WIN32;
        if (machine == MachineAmd64 && magic != MagicPe32) return QV_PROGRAM_WIN64;
        return QV_PROGRAM_OTHER;
    }
    return QV_PROGRAM_DOS;
}

}  // namespace

extern "C" {

qv_program_kind qv_program_kind_of(const void* data, size_t size) {
    const auto* b = static_cast<const uint8_t*>(data);
    if (b == nullptr || size < 2 || b[0] != 'M' || b[1] != 'Z') return QV_PROGRAM_NONE;
    if (size < DosHeaderSize) return QV_PROGRAM_DOS;
    const uint32_t at = Le32(b + NewHeaderField);
    if (at < DosHeaderSize || at >= size) return QV_PROGRAM_DOS;
    const size_t left = size - at;
    return KindOfNewHeader(b + at, left < PeHeadSize ? left : PeHeadSize);
}

const char* qv_program_kind_name(qv_program_kind kind) {
    switch (kind) {
        case QV_PROGRAM_NONE:
            return "none";
        case QV_PROGRAM_DOS:
            return "dos";
        case QV_PROGRAM_WIN16:
            return "win16";
        case QV_PROGRAM_WIN32:
            return "win32";
        case QV_PROGRAM_WIN64:
            return "win64";
        case QV_PROGRAM_OTHER:
            return "other";
    }
    return "";
}

qv_status qv_member_program(const qv_archive* archive, size_t index, qv_program_kind* kind) {
    if (kind == nullptr) return QV_ERR_ARGUMENT;
    qv_member_stream* stream = nullptr;
    qv_status status = qv_member_open(archive, index, &stream);
    if (status != QV_OK) return status;
    // Pulls the member's first `want` bytes into `head` (fewer when it is shorter or damaged).
    uint8_t head[DosHeaderSize];
    uint8_t newHeader[PeHeadSize];
    size_t held = 0;
    auto pull = [&](uint8_t* into, size_t want, size_t& got) {
        got = 0;
        while (got < want) {
            size_t n = 0;
            const qv_status s = qv_member_read(stream, into + got, want - got, &n);
            if (s == QV_ERR_NO_MEMORY || s == QV_ERR_READ) return s;
            if (s != QV_OK || n == 0) break;  // the member ends, or is damaged here
            got += n;
        }
        return QV_OK;
    };
    status = pull(head, sizeof head, held);
    qv_program_kind found = qv_program_kind_of(head, held);
    if (status == QV_OK && found == QV_PROGRAM_DOS && held == DosHeaderSize) {
        const uint32_t at = Le32(head + NewHeaderField);
        if (at >= DosHeaderSize && at < NewHeaderLimit) {
            // Skips to the new header, then reads its first bytes.
            uint8_t skip[256];
            size_t position = DosHeaderSize, got = 0;
            while (status == QV_OK && position < at) {
                const size_t n = at - position < sizeof skip ? at - position : sizeof skip;
                status = pull(skip, n, got);
                position += got;
                if (got < n) break;
            }
            if (status == QV_OK && position == at) {
                status = pull(newHeader, sizeof newHeader, got);
                if (status == QV_OK) found = KindOfNewHeader(newHeader, got);
            }
        }
    }
    qv_member_close(stream);
    if (status != QV_OK) return status;
    *kind = found;
    return QV_OK;
}

}  // extern "C"
