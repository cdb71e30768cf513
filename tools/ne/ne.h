// SPDX-License-Identifier: MIT
// Writing and reading 16-bit Windows executables ("new executable" format): an MS-DOS header and
// stub, the NE header, the segment table, the resident and non-resident names, the module
// references and imported names, an empty entry table, and each segment's image followed by its
// relocation records.
//
// Only what a task with imports by ordinal needs is covered: far-pointer relocations (16-bit
// selector and offset) to imported ordinals, chained per target, no resources, no exports.
#ifndef QV_TOOLS_NE_NE_H
#define QV_TOOLS_NE_NE_H

#include <stdint.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace ne {

using Bytes = std::vector<uint8_t>;

// Segment attributes.
constexpr uint16_t SegmentData = 0x0001;
constexpr uint16_t SegmentMoveable = 0x0010;
constexpr uint16_t SegmentPreload = 0x0040;
constexpr uint16_t SegmentRelocations = 0x0100;  // set by the writer when there are any

// Program flags (low byte of the flags word) and application flags (high byte).
constexpr uint16_t ProgramMultipleData = 0x0002;  // one data segment per instance
constexpr uint16_t ProgramProtectedOnly = 0x0008;
constexpr uint16_t Program386 = 0x0040;
constexpr uint16_t ApplicationWindowsApi = 0x0300;  // uses the Windows API

constexpr uint8_t TargetWindows = 2;

// A far pointer in a segment's image, to be filled in by the loader with the address of an
// imported ordinal. The writer chains every site of the same target into one record.
struct ImportSite {
    uint16_t offset;  // of the pointer's offset word in the segment; the selector word follows
    std::string module;
    uint16_t ordinal;
};

struct Segment {
    Bytes image;          // what the file holds; the rest up to `allocation` is zeros
    uint16_t flags = 0;   // Segment... attributes, without SegmentRelocations
    uint32_t allocation;  // bytes to allocate, at least image.size(); at most 65536
    std::vector<ImportSite> imports;
};

struct Module {
    std::string name;         // resident name, the module's name
    std::string description;  // first non-resident name
    std::vector<Segment> segments;
    uint16_t entrySegment = 1;  // 1-based
    uint16_t entryOffset = 0;
    uint16_t autoDataSegment = 0;  // 1-based; 0 for none
    uint16_t heapSize = 0;
    uint16_t stackSize = 0;  // added to the automatic data segment
    uint16_t flags = ProgramMultipleData | ApplicationWindowsApi;
    uint16_t windowsVersion = 0x030A;  // 3.10
    uint16_t alignmentShift = 4;       // segment images start on 16-byte boundaries
    std::string stubMessage = "This program needs Windows.";
};

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Lays out the whole file. Throws Error for what the format cannot say (a segment over 64 KiB,
// an import site outside its segment or overlapping another, names over 255 bytes, a module
// named that is not imported, ...).
Bytes WriteModule(const Module& module);

// What ReadModule finds in a file; imports are resolved to module names.
struct ReadSegment {
    uint32_t fileOffset;
    uint16_t fileLength;
    uint16_t flags;
    uint32_t allocation;
    Bytes image;
    std::vector<ImportSite> imports;  // one per site, chains followed
};

struct ReadResult {
    uint32_t headerOffset;  // of "NE"
    uint32_t imageEnd;      // the end of the last byte that belongs to the image
    std::string name;
    std::string description;
    uint16_t flags;
    uint8_t targetOs;
    uint16_t windowsVersion;
    uint16_t entrySegment, entryOffset;
    uint16_t stackSegment, stackPointer;
    uint16_t autoDataSegment;
    uint16_t heapSize, stackSize;
    std::vector<std::string> modules;
    std::vector<ReadSegment> segments;
};

// Reads a file written as above (or any NE file of the same kinds of records). Throws Error when
// the file is no NE file or a table lies outside it.
ReadResult ReadModule(const Bytes& file);

}  // namespace ne

#endif  // QV_TOOLS_NE_NE_H
