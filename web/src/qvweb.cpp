// SPDX-License-Identifier: MIT
// The WebAssembly face of libquorvane: a handful of plain exports for web/quorvane.js.
//
// The archive is read through a libquorvane reader whose reads go out to JavaScript
// (qvweb_read), so the file stays where it is, in a JavaScript buffer or a Blob. Extraction
// gathers the output in a slice buffer of the caller's size and hands it to JavaScript
// (qvweb_sink) a slice at a time, as a view JavaScript copies or uses at once. Records for
// JavaScript are written into one shared block of 32-bit words (qvweb_record), whose layout
// web/quorvane.js reads.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "quorvane/quorvane.h"

extern "C" {
// Reads up to `count` bytes at `offset` of the source `key` into `buffer`; returns the bytes
// read, or -1.
int qvweb_read(int key, double offset, void* buffer, size_t count);
// Takes `size` bytes of output at `data` for the source `key`; nonzero when it could not.
int qvweb_sink(int key, const void* data, size_t size);
// Hears that `produced` bytes of the member are decoded.
void qvweb_progress(int key, double produced);
}

namespace {

struct Handle {
    qv_archive* archive = nullptr;
    int key = 0;
};

std::string lastError;
int32_t record[16];
uint32_t lastCrc = 0;

uint32_t crcTable[8][256];

void InitCrc() {
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crcTable[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n) {
        for (int t = 1; t < 8; ++t) {
            crcTable[t][n] = crcTable[0][crcTable[t - 1][n] & 0xFF] ^ (crcTable[t - 1][n] >> 8);
        }
    }
}

// CRC-32 (the zip polynomial) eight bytes at a time.
uint32_t UpdateCrc(uint32_t crc, const uint8_t* p, size_t n) {
    crc = ~crc;
    for (; n >= 8; p += 8, n -= 8) {
        uint32_t word;
        std::memcpy(&word, p, sizeof word);  // WebAssembly is little-endian
        const uint32_t a = crc ^ word;
        crc = crcTable[7][a & 0xFF] ^ crcTable[6][(a >> 8) & 0xFF] ^ crcTable[5][(a >> 16) & 0xFF] ^
              crcTable[4][a >> 24] ^ crcTable[3][p[4]] ^ crcTable[2][p[5]] ^ crcTable[1][p[6]] ^
              crcTable[0][p[7]];
    }
    while (n--) crc = crcTable[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

int64_t ReadAt(void* user, uint64_t offset, void* buffer, size_t count) {
    return qvweb_read(static_cast<Handle*>(user)->key, static_cast<double>(offset), buffer, count);
}

void SetWords(int at, uint64_t value) {
    record[at] = static_cast<int32_t>(value & 0xFFFFFFFFu);
    record[at + 1] = static_cast<int32_t>(value >> 32);
}

int32_t Pointer(const void* p) {
    return static_cast<int32_t>(reinterpret_cast<uintptr_t>(p));
}

// The text for a failure: the library's detail when it has one, else its message for the code.
const char* Fault(qv_archive* archive, qv_error error) {
    const char* detail = archive ? qv_archive_error_detail(archive) : "";
    lastError = detail && *detail ? detail : qv_error_message(error);
    return lastError.c_str();
}

// Why the scan over the headers stopped short of the terminator, and where, as qvarc says it.
const char* ScanProblem(const qv_archive_info& info) {
    if (info.scan_end == QV_SCAN_TERMINATOR) return nullptr;
    lastError = std::string(qv_scan_end_message(info.scan_end)) + " (byte " +
                std::to_string(info.stop_offset) + ")";
    return lastError.c_str();
}

// Where a member's output goes: into a slice buffer of the module's memory, handed to
// JavaScript whenever it is full (and at the end), and counted block by block for progress.
struct Output {
    int key;
    uint8_t* slice;  // null for a check: the bytes are only counted
    size_t sliceSize;
    bool crc;
    size_t used = 0;
    uint64_t produced = 0;
    uint32_t crcValue = 0;

    bool Flush() {
        const bool ok = used == 0 || qvweb_sink(key, slice, used) == 0;
        used = 0;
        return ok;
    }
};

int Write(void* user, const void* data, size_t size) {
    auto* out = static_cast<Output*>(user);
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (out->crc) out->crcValue = UpdateCrc(out->crcValue, bytes, size);
    out->produced += size;
    if (out->slice) {
        while (size) {
            const size_t room = out->sliceSize - out->used;
            const size_t take = size < room ? size : room;
            std::memcpy(out->slice + out->used, bytes, take);
            out->used += take;
            bytes += take;
            size -= take;
            if (out->used == out->sliceSize && !out->Flush()) return 1;
        }
    }
    qvweb_progress(out->key, static_cast<double>(out->produced));
    return 0;
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE int32_t* qvweb_record() {
    return record;
}

EMSCRIPTEN_KEEPALIVE const char* qvweb_error() {
    return lastError.c_str();
}

EMSCRIPTEN_KEEPALIVE const char* qvweb_version() {
    return qv_version();
}

// Nonzero when this build converts text in `codepage`.
EMSCRIPTEN_KEEPALIVE int qvweb_codepage_supported(int codepage) {
    return qv_codepage_supported(static_cast<uint32_t>(codepage));
}

// `size` bytes at `text` in `codepage` as UTF-8: a pointer to the zero-terminated result (valid
// until the next call), or 0 with qvweb_error() saying why.
EMSCRIPTEN_KEEPALIVE const char* qvweb_to_utf8(int codepage, const char* text, size_t size) {
    static std::string out;
    size_t written = 0;
    qv_error error =
        qv_name_to_utf8(static_cast<uint32_t>(codepage), text, size, nullptr, 0, &written);
    if (error == QV_ERR_TOO_LARGE) {
        try {
            out.assign(written + 1, '\0');
        } catch (const std::bad_alloc&) {
            Fault(nullptr, QV_ERR_NO_MEMORY);
            return nullptr;
        }
        error = qv_name_to_utf8(static_cast<uint32_t>(codepage), text, size, out.data(), out.size(),
                                &written);
    }
    if (error != QV_OK) {
        Fault(nullptr, error);
        return nullptr;
    }
    return out.c_str();
}

// Opens source `key` of `size` bytes with its archive at `offset`: -1 looks at byte 0 and behind
// an installer's launcher, -2 searches the whole source. Its names in `codepage` (0: the default).
// Returns a handle, or 0 with qvweb_error() saying why.
EMSCRIPTEN_KEEPALIVE Handle* qvweb_open(int key, double size, double offset, int codepage) {
    auto* handle = new (std::nothrow) Handle;
    if (!handle) {
        lastError = qv_error_message(QV_ERR_NO_MEMORY);
        return nullptr;
    }
    handle->key = key;
    qv_reader reader{handle, ReadAt, nullptr, static_cast<uint64_t>(size)};
    qv_open_options options;
    qv_open_options_init(&options);
    options.offset = offset == -2 ? QV_OFFSET_SEARCH
                     : offset < 0 ? QV_OFFSET_AUTO
                                  : static_cast<int64_t>(offset);
    options.codepage = static_cast<uint32_t>(codepage);
    if (qv_error error = qv_open_reader(&reader, &options, &handle->archive); error != QV_OK) {
        Fault(nullptr, error);
        delete handle;
        return nullptr;
    }
    return handle;
}

EMSCRIPTEN_KEEPALIVE void qvweb_close(Handle* handle) {
    if (!handle) return;
    qv_archive_close(handle->archive);
    delete handle;
}

EMSCRIPTEN_KEEPALIVE int qvweb_count(Handle* handle) {
    return static_cast<int>(qv_archive_member_count(handle->archive));
}

// record: offset (2 words), trailing bytes (2), scan problem text or 0, scan end, stop offset (2).
EMSCRIPTEN_KEEPALIVE int qvweb_info(Handle* handle) {
    qv_archive_info info{};
    if (qv_error error = qv_archive_get_info(handle->archive, &info); error != QV_OK) {
        Fault(handle->archive, error);
        return 0;
    }
    SetWords(0, info.archive_offset);
    SetWords(2, info.trailing_bytes);
    record[4] = Pointer(ScanProblem(info));
    record[5] = static_cast<int32_t>(info.scan_end);
    SetWords(6, info.stop_offset);
    return 1;
}

// record: flags, date-time, OriginalSize, PackedSize, header offset (2 words), status bits, 0,
// UTF-8 name and its length, stored name and its length, why the name is unsafe to extract or 0.
EMSCRIPTEN_KEEPALIVE int qvweb_member(Handle* handle, int index) {
    qv_member member{};
    if (qv_error error = qv_archive_member(handle->archive, static_cast<size_t>(index), &member);
        error != QV_OK) {
        Fault(handle->archive, error);
        return 0;
    }
    record[0] = member.flags;
    record[1] = static_cast<int32_t>(member.dos_datetime);
    record[2] = member.original_size;
    record[3] = member.packed_size;
    SetWords(4, member.header_offset);
    record[6] = static_cast<int32_t>(member.status);
    record[7] = 0;
    record[8] = Pointer(member.name_utf8);
    record[9] = static_cast<int32_t>(member.name_utf8_size);
    record[10] = Pointer(member.name);
    record[11] = static_cast<int32_t>(member.name_size);
    record[12] = Pointer((member.status & QV_MEMBER_SAFE_NAME)
                             ? nullptr
                             : qv_unsafe_name_reason(member.name_utf8, member.name_utf8_size));
    return 1;
}

// Decodes member `index`. With `sliceSize` its bytes go to qvweb_sink in slices of that size
// (the last one shorter), each a view of the module's memory that JavaScript takes before the
// next; with 0 they are only counted (a check). qvweb_progress hears of every block. `crc`
// nonzero keeps the CRC-32 of the bytes for qvweb_crc().
// Returns 0 when the member is sound, else the text of its fault.
EMSCRIPTEN_KEEPALIVE const char* qvweb_extract(Handle* handle, int index, double sliceSize,
                                               int crc) {
    static bool crcReady = false;
    if (crc && !crcReady) {
        InitCrc();
        crcReady = true;
    }
    qv_member member{};
    if (qv_error error = qv_archive_member(handle->archive, static_cast<size_t>(index), &member);
        error != QV_OK) {
        return Fault(handle->archive, error);
    }
    // No slice is longer than the member itself.
    const size_t size = member.original_size > 0 ? static_cast<size_t>(member.original_size) : 0;
    const size_t wanted = sliceSize > 0 ? static_cast<size_t>(sliceSize) : 0;
    Output out{handle->key, nullptr, wanted < size ? wanted : size, crc != 0};
    // The slice buffer is kept from call to call: memory the module has once used costs nothing
    // to use again, where new memory costs a page fault per page.
    static std::unique_ptr<uint8_t[]> buffer;
    static size_t bufferSize = 0;
    if (out.sliceSize > bufferSize) {
        buffer.reset();
        bufferSize = 0;
        buffer.reset(new (std::nothrow) uint8_t[out.sliceSize]);
        if (!buffer) return Fault(nullptr, QV_ERR_NO_MEMORY);
        bufferSize = out.sliceSize;
    }
    if (out.sliceSize) out.slice = buffer.get();
    qv_sink sink{&out, Write, nullptr};
    qv_error error = qv_extract(handle->archive, static_cast<size_t>(index), &sink, nullptr);
    // What was decoded before a fault is handed over too (a preview shows it).
    if (!out.Flush() && error == QV_OK) error = QV_ERR_WRITE;
    lastCrc = out.crcValue;
    return error == QV_OK ? nullptr : Fault(handle->archive, error);
}

EMSCRIPTEN_KEEPALIVE uint32_t qvweb_crc() {
    return lastCrc;
}

}  // extern "C"
