// SPDX-License-Identifier: MIT
// The NE layout written here, in file order:
//   MS-DOS header (64 bytes) and a stub that prints a line and exits, for MS-DOS alone;
//   the NE header (64 bytes) on a 16-byte boundary, then its tables: segments, resident names
//   (which also mark where the empty resource table would be), module references, imported
//   names, the entry table; then the non-resident names;
//   each segment image on a boundary of the alignment shift, followed by its relocations.
#include "tools/ne/ne.h"

#include <algorithm>
#include <map>
#include <utility>

namespace ne {

namespace {

constexpr uint32_t DosHeaderSize = 64;
constexpr uint32_t NeHeaderSize = 64;
constexpr uint16_t FixupFarPointer = 3;  // 16-bit selector and offset
constexpr uint8_t TargetImportOrdinal = 1;
constexpr uint16_t EndOfChain = 0xFFFF;

void Put16(Bytes& out, size_t at, uint32_t value) {
    out[at] = static_cast<uint8_t>(value);
    out[at + 1] = static_cast<uint8_t>(value >> 8);
}

void Put32(Bytes& out, size_t at, uint32_t value) {
    Put16(out, at, value & 0xFFFF);
    Put16(out, at + 2, value >> 16);
}

void Append16(Bytes& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void AppendCounted(Bytes& out, const std::string& text, const char* what) {
    if (text.empty() || text.size() > 255) {
        throw Error(std::string(what) + " must have 1 to 255 characters: \"" + text + "\"");
    }
    out.push_back(static_cast<uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

void PadTo(Bytes& out, size_t alignment) {
    while (out.size() % alignment != 0) out.push_back(0);
}

uint32_t Get(const Bytes& file, size_t at, int width) {
    if (at + static_cast<size_t>(width) > file.size()) throw Error("NE table outside the file");
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | file[at + static_cast<size_t>(i)];
    return value;
}

std::string GetCounted(const Bytes& file, size_t at) {
    uint32_t length = Get(file, at, 1);
    if (at + 1 + length > file.size()) throw Error("NE name outside the file");
    return std::string(file.begin() + static_cast<long>(at + 1),
                       file.begin() + static_cast<long>(at + 1 + length));
}

// The MS-DOS header and stub: prints the message and ends with exit code 1.
Bytes DosPart(const std::string& message) {
    Bytes code = {0x0E,              // push cs
                  0x1F,              // pop ds
                  0xBA, 0x0E, 0x00,  // mov dx, text (at 14)
                  0xB4, 0x09,        // mov ah, 9: print up to '$'
                  0xCD, 0x21,        // int 21h
                  0xB8, 0x01, 0x4C,  // mov ax, 4C01h: exit with 1
                  0xCD, 0x21};       // int 21h
    if (message.find('$') != std::string::npos) throw Error("the stub message cannot hold '$'");
    code.insert(code.end(), message.begin(), message.end());
    for (char c : std::string("\r\n$")) code.push_back(static_cast<uint8_t>(c));

    Bytes out(DosHeaderSize, 0);
    uint32_t size = DosHeaderSize + static_cast<uint32_t>(code.size());
    out[0] = 'M';
    out[1] = 'Z';
    Put16(out, 0x02, size % 512);          // bytes in the last page
    Put16(out, 0x04, (size + 511) / 512);  // pages
    Put16(out, 0x08, DosHeaderSize / 16);  // header paragraphs
    Put16(out, 0x0A, 0x0010);              // room for the stack behind the stub
    Put16(out, 0x0C, 0xFFFF);
    Put16(out, 0x10, static_cast<uint32_t>(code.size()) + 0x100);  // SS:SP = 0:behind the code
    Put16(out, 0x18, 0x0040);  // relocations at 40h: a new-format executable
    out.insert(out.end(), code.begin(), code.end());
    return out;
}

}  // namespace

Bytes WriteModule(const Module& module) {
    if (module.segments.empty() || module.segments.size() > 254) {
        throw Error("a module needs 1 to 254 segments");
    }
    if (module.entrySegment == 0 || module.entrySegment > module.segments.size()) {
        throw Error("the entry point's segment does not exist");
    }
    if (module.autoDataSegment > module.segments.size()) {
        throw Error("the automatic data segment does not exist");
    }
    if (module.alignmentShift == 0 || module.alignmentShift > 15) {
        throw Error("the alignment shift must be 1 to 15");
    }

    // Module references, in the order of first use.
    std::vector<std::string> modules;
    for (const Segment& segment : module.segments) {
        for (const ImportSite& site : segment.imports) {
            if (std::find(modules.begin(), modules.end(), site.module) == modules.end()) {
                modules.push_back(site.module);
            }
        }
    }

    Bytes file = DosPart(module.stubMessage);
    PadTo(file, 16);
    const uint32_t header = static_cast<uint32_t>(file.size());
    Put32(file, 0x3C, header);
    file.resize(header + NeHeaderSize, 0);

    auto here = [&] { return static_cast<uint32_t>(file.size()) - header; };

    const uint32_t segmentTable = here();
    file.resize(file.size() + 8 * module.segments.size(), 0);

    const uint32_t residentNames = here();
    AppendCounted(file, module.name, "the module name");
    Append16(file, 0);
    file.push_back(0);

    const uint32_t moduleReferences = here();
    file.resize(file.size() + 2 * modules.size(), 0);
    const uint32_t importedNames = here();
    file.push_back(0);
    for (size_t i = 0; i < modules.size(); ++i) {
        Put16(file, header + moduleReferences + 2 * i, here() - importedNames);
        AppendCounted(file, modules[i], "a module reference");
    }

    const uint32_t entryTable = here();
    file.push_back(0);  // no bundles
    file.push_back(0);
    const uint32_t entryLength = here() - entryTable;

    const uint32_t nonResidentNames = static_cast<uint32_t>(file.size());
    AppendCounted(file, module.description, "the description");
    Append16(file, 0);
    file.push_back(0);
    const uint32_t nonResidentLength = static_cast<uint32_t>(file.size()) - nonResidentNames;

    const size_t alignment = size_t{1} << module.alignmentShift;
    for (size_t s = 0; s < module.segments.size(); ++s) {
        const Segment& segment = module.segments[s];
        if (segment.image.size() > 65536 || segment.allocation > 65536 ||
            segment.allocation < segment.image.size()) {
            throw Error("segment " + std::to_string(s + 1) +
                        ": more than 64 KiB, or an "
                        "allocation smaller than its image");
        }
        uint16_t flags = segment.flags & static_cast<uint16_t>(~SegmentRelocations);
        uint32_t offsetUnits = 0;
        Bytes image = segment.image;
        // Sites of one target form one chain: each site's offset word names the next site.
        std::map<std::pair<size_t, uint16_t>, std::vector<uint16_t>> chains;
        std::vector<bool> used(image.size(), false);
        for (const ImportSite& site : segment.imports) {
            if (site.offset + 4u > image.size()) {
                throw Error("segment " + std::to_string(s + 1) + ": import site " +
                            std::to_string(site.offset) + " outside the image");
            }
            for (uint32_t i = site.offset; i < site.offset + 4u; ++i) {
                if (used[i]) throw Error("overlapping import sites");
                used[i] = true;
            }
            size_t index = static_cast<size_t>(
                std::find(modules.begin(), modules.end(), site.module) - modules.begin());
            chains[{index + 1, site.ordinal}].push_back(site.offset);
        }
        if (!chains.empty()) flags |= SegmentRelocations;
        for (auto& [target, sites] : chains) {
            for (size_t i = 0; i < sites.size(); ++i) {
                Put16(image, sites[i], i + 1 < sites.size() ? sites[i + 1] : EndOfChain);
                Put16(image, sites[i] + 2u, 0);
            }
        }
        if (!image.empty()) {
            PadTo(file, alignment);
            if ((file.size() >> module.alignmentShift) > 0xFFFF) {
                throw Error("the file is too large for its alignment shift");
            }
            offsetUnits = static_cast<uint32_t>(file.size() >> module.alignmentShift);
            file.insert(file.end(), image.begin(), image.end());
            if (!chains.empty()) {
                Append16(file, static_cast<uint32_t>(chains.size()));
                for (const auto& [target, sites] : chains) {
                    file.push_back(FixupFarPointer);
                    file.push_back(TargetImportOrdinal);
                    Append16(file, sites.front());
                    Append16(file, static_cast<uint32_t>(target.first));
                    Append16(file, target.second);
                }
            }
        } else if (!chains.empty()) {
            throw Error("import sites in a segment without an image");
        }
        size_t entry = header + segmentTable + 8 * s;
        Put16(file, entry, offsetUnits);
        Put16(file, entry + 2, static_cast<uint32_t>(image.size() & 0xFFFF));
        Put16(file, entry + 4, flags);
        Put16(file, entry + 6, segment.allocation & 0xFFFF);
    }

    file[header] = 'N';
    file[header + 1] = 'E';
    file[header + 2] = 5;  // linker version 5.1
    file[header + 3] = 1;
    Put16(file, header + 0x04, entryTable);
    Put16(file, header + 0x06, entryLength);
    Put16(file, header + 0x0C, module.flags);
    Put16(file, header + 0x0E, module.autoDataSegment);
    Put16(file, header + 0x10, module.heapSize);
    Put16(file, header + 0x12, module.stackSize);
    Put16(file, header + 0x14, module.entryOffset);
    Put16(file, header + 0x16, module.entrySegment);
    Put16(file, header + 0x18, 0);  // SP 0: the top of the automatic data segment
    Put16(file, header + 0x1A, module.autoDataSegment);
    Put16(file, header + 0x1C, static_cast<uint32_t>(module.segments.size()));
    Put16(file, header + 0x1E, static_cast<uint32_t>(modules.size()));
    Put16(file, header + 0x20, nonResidentLength);
    Put16(file, header + 0x22, segmentTable);
    Put16(file, header + 0x24, residentNames);  // the resource table, empty
    Put16(file, header + 0x26, residentNames);
    Put16(file, header + 0x28, moduleReferences);
    Put16(file, header + 0x2A, importedNames);
    Put32(file, header + 0x2C, nonResidentNames);
    Put16(file, header + 0x30, 0);  // no moveable entry points
    Put16(file, header + 0x32, module.alignmentShift);
    Put16(file, header + 0x34, 0);  // no resources
    file[header + 0x36] = TargetWindows;
    Put16(file, header + 0x3E, module.windowsVersion);
    return file;
}

ReadResult ReadModule(const Bytes& file) {
    ReadResult r{};
    if (Get(file, 0, 2) != 0x5A4D) throw Error("no MS-DOS header");
    r.headerOffset = Get(file, 0x3C, 4);
    const uint32_t h = r.headerOffset;
    if (Get(file, h, 2) != 0x454E) throw Error("no NE header");
    r.imageEnd = h + NeHeaderSize;
    r.flags = static_cast<uint16_t>(Get(file, h + 0x0C, 2));
    r.autoDataSegment = static_cast<uint16_t>(Get(file, h + 0x0E, 2));
    r.heapSize = static_cast<uint16_t>(Get(file, h + 0x10, 2));
    r.stackSize = static_cast<uint16_t>(Get(file, h + 0x12, 2));
    r.entryOffset = static_cast<uint16_t>(Get(file, h + 0x14, 2));
    r.entrySegment = static_cast<uint16_t>(Get(file, h + 0x16, 2));
    r.stackPointer = static_cast<uint16_t>(Get(file, h + 0x18, 2));
    r.stackSegment = static_cast<uint16_t>(Get(file, h + 0x1A, 2));
    uint32_t segmentCount = Get(file, h + 0x1C, 2);
    uint32_t moduleCount = Get(file, h + 0x1E, 2);
    uint32_t nonResidentLength = Get(file, h + 0x20, 2);
    uint32_t segmentTable = h + Get(file, h + 0x22, 2);
    uint32_t residentNames = h + Get(file, h + 0x26, 2);
    uint32_t moduleReferences = h + Get(file, h + 0x28, 2);
    uint32_t importedNames = h + Get(file, h + 0x2A, 2);
    uint32_t nonResidentNames = Get(file, h + 0x2C, 4);
    uint32_t shift = Get(file, h + 0x32, 2);
    if (shift == 0) shift = 9;
    r.targetOs = static_cast<uint8_t>(Get(file, h + 0x36, 1));
    r.windowsVersion = static_cast<uint16_t>(Get(file, h + 0x3E, 2));
    uint32_t entryTable = h + Get(file, h + 0x04, 2);
    uint32_t entryLength = Get(file, h + 0x06, 2);

    r.name = GetCounted(file, residentNames);
    for (uint32_t i = 0; i < moduleCount; ++i) {
        r.modules.push_back(
            GetCounted(file, importedNames + Get(file, moduleReferences + 2 * i, 2)));
    }
    if (nonResidentLength != 0) r.description = GetCounted(file, nonResidentNames);
    r.imageEnd =
        std::max({r.imageEnd, entryTable + entryLength, nonResidentNames + nonResidentLength});

    for (uint32_t s = 0; s < segmentCount; ++s) {
        size_t entry = segmentTable + 8 * s;
        ReadSegment segment{};
        segment.fileOffset = Get(file, entry, 2) << shift;
        segment.fileLength = static_cast<uint16_t>(Get(file, entry + 2, 2));
        segment.flags = static_cast<uint16_t>(Get(file, entry + 4, 2));
        uint32_t allocation = Get(file, entry + 6, 2);
        segment.allocation = allocation == 0 ? 65536 : allocation;
        uint32_t length = segment.fileOffset == 0   ? 0
                          : segment.fileLength == 0 ? 65536
                                                    : segment.fileLength;
        if (segment.fileOffset + length > file.size()) throw Error("segment outside the file");
        segment.image.assign(file.begin() + segment.fileOffset,
                             file.begin() + segment.fileOffset + length);
        uint32_t end = segment.fileOffset + length;
        if (length != 0 && (segment.flags & SegmentRelocations) != 0) {
            uint32_t count = Get(file, end, 2);
            for (uint32_t i = 0; i < count; ++i) {
                size_t record = end + 2 + 8 * i;
                uint32_t type = Get(file, record, 1);
                uint32_t flags = Get(file, record + 1, 1);
                uint32_t site = Get(file, record + 2, 2);
                uint32_t moduleIndex = Get(file, record + 4, 2);
                uint32_t ordinal = Get(file, record + 6, 2);
                if (type != FixupFarPointer || (flags & 3) != TargetImportOrdinal ||
                    moduleIndex == 0 || moduleIndex > r.modules.size()) {
                    throw Error("a relocation that is no far pointer to an imported ordinal");
                }
                // Follow the chain; a chain longer than the image could hold is a loop.
                for (uint32_t steps = 0;; ++steps) {
                    if (site + 4 > length || steps > length / 4) throw Error("broken chain");
                    segment.imports.push_back({static_cast<uint16_t>(site),
                                               r.modules[moduleIndex - 1],
                                               static_cast<uint16_t>(ordinal)});
                    if ((flags & 4) != 0) break;  // additive: a single site
                    site = Get(segment.image, site, 2);
                    if (site == EndOfChain) break;
                }
            }
            end += 2 + 8 * count;
        }
        r.imageEnd = std::max(r.imageEnd, end);
        r.segments.push_back(std::move(segment));
    }
    return r;
}

}  // namespace ne
