// SPDX-License-Identifier: MIT
// The NE writer: the bytes of the documented layout that the Windows loader reads, chained
// far-pointer relocations to imported ordinals, the MS-DOS stub, and the modules it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tools/ne/ne.h"

namespace {

uint32_t Le(const ne::Bytes& b, size_t at, int width) {
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | b.at(at + static_cast<size_t>(i));
    return value;
}

// A task of two segments: code with three import sites (two of them to the same function) and
// an automatic data segment with a stack and no image.
ne::Module SmallTask() {
    ne::Module module;
    module.name = "SMALL";
    module.description = "a small task";
    ne::Segment code;
    code.image.assign(64, 0x90);
    code.flags = ne::SegmentMoveable | ne::SegmentPreload;
    code.allocation = 64;
    code.imports = {{8, "KERNEL", 91}, {40, "USER", 1}, {20, "KERNEL", 91}};
    ne::Segment data;
    data.flags = ne::SegmentData | ne::SegmentPreload;
    data.allocation = 16;
    module.segments = {code, data};
    module.entryOffset = 4;
    module.autoDataSegment = 2;
    module.stackSize = 0x2000;
    module.flags = ne::ProgramMultipleData | ne::Program386 | ne::ApplicationWindowsApi;
    return module;
}

TEST(NeWriter, HeaderFieldsSitWhereTheLoaderReadsThem) {
    ne::Bytes file = ne::WriteModule(SmallTask());
    ASSERT_EQ(Le(file, 0, 2), 0x5A4Du);
    EXPECT_EQ(Le(file, 0x18, 2), 0x40u) << "relocation offset 40h marks a new-format file";
    const size_t h = Le(file, 0x3C, 4);
    EXPECT_EQ(h % 16, 0u);
    ASSERT_EQ(file.at(h), 'N');
    ASSERT_EQ(file.at(h + 1), 'E');
    EXPECT_EQ(Le(file, h + 0x0C, 2), 0x0342u) << "multiple data, 386, uses the Windows API";
    EXPECT_EQ(Le(file, h + 0x0E, 2), 2u) << "automatic data segment";
    EXPECT_EQ(Le(file, h + 0x12, 2), 0x2000u) << "stack size";
    EXPECT_EQ(Le(file, h + 0x14, 4), 0x00010004u) << "CS:IP = segment 1, offset 4";
    EXPECT_EQ(Le(file, h + 0x18, 4), 0x00020000u) << "SS:SP = segment 2, top of the segment";
    EXPECT_EQ(Le(file, h + 0x1C, 2), 2u) << "segments";
    EXPECT_EQ(Le(file, h + 0x1E, 2), 2u) << "module references";
    EXPECT_EQ(Le(file, h + 0x24, 2), Le(file, h + 0x26, 2)) << "no resource table";
    EXPECT_EQ(file.at(h + 0x36), 2) << "target: Windows";
    EXPECT_EQ(Le(file, h + 0x3E, 2), 0x030Au) << "expected Windows version 3.10";

    // The module reference table points into the imported names, which start with a 0 byte.
    size_t references = h + Le(file, h + 0x28, 2);
    size_t names = h + Le(file, h + 0x2A, 2);
    EXPECT_EQ(file.at(names), 0);
    auto name = [&](size_t i) {
        size_t at = names + Le(file, references + 2 * i, 2);
        return std::string(file.begin() + static_cast<long>(at + 1),
                           file.begin() + static_cast<long>(at + 1 + file.at(at)));
    };
    EXPECT_EQ(name(0), "KERNEL");
    EXPECT_EQ(name(1), "USER");

    // Resident names: the module name with ordinal 0; non-resident: the description.
    size_t resident = h + Le(file, h + 0x26, 2);
    EXPECT_EQ(std::string(file.begin() + static_cast<long>(resident + 1),
                          file.begin() + static_cast<long>(resident + 6)),
              "SMALL");
    size_t nonResident = Le(file, h + 0x2C, 4);
    EXPECT_EQ(file.at(nonResident), 12);
    EXPECT_EQ(Le(file, h + 0x20, 2), 1u + 12 + 2 + 1);
}

TEST(NeWriter, ImportSitesOfOneTargetShareOneChainedRecord) {
    ne::Bytes file = ne::WriteModule(SmallTask());
    const size_t h = Le(file, 0x3C, 4);
    const size_t table = h + Le(file, h + 0x22, 2);
    const uint32_t shift = Le(file, h + 0x32, 2);
    size_t code = Le(file, table, 2) << shift;
    EXPECT_EQ(Le(file, table + 2, 2), 64u);
    EXPECT_EQ(Le(file, table + 4, 2), 0x0150u) << "moveable, preloaded, with relocations";
    EXPECT_EQ(Le(file, table + 6, 2), 64u);
    EXPECT_EQ(Le(file, table + 8, 2), 0u) << "the data segment has no image in the file";
    EXPECT_EQ(Le(file, table + 12, 2), 0x0041u);
    EXPECT_EQ(Le(file, table + 14, 2), 16u);

    // KERNEL.91 at 8 and 20 is one record whose chain runs 8 -> 20 -> end; USER.1 at 40 another.
    EXPECT_EQ(Le(file, code + 8, 2), 20u);
    EXPECT_EQ(Le(file, code + 20, 2), 0xFFFFu);
    EXPECT_EQ(Le(file, code + 40, 2), 0xFFFFu);
    size_t relocations = code + 64;
    ASSERT_EQ(Le(file, relocations, 2), 2u);
    const ne::Bytes kernel = {3, 1, 8, 0, 1, 0, 91, 0};
    const ne::Bytes user = {3, 1, 40, 0, 2, 0, 1, 0};
    ne::Bytes first(file.begin() + static_cast<long>(relocations + 2),
                    file.begin() + static_cast<long>(relocations + 10));
    ne::Bytes second(file.begin() + static_cast<long>(relocations + 10),
                     file.begin() + static_cast<long>(relocations + 18));
    EXPECT_EQ(first, kernel);
    EXPECT_EQ(second, user);

    // The reader follows the chains back to every site.
    ne::ReadResult read = ne::ReadModule(file);
    EXPECT_EQ(read.imageEnd, relocations + 18);
    auto sites = read.segments.at(0).imports;
    std::sort(sites.begin(), sites.end(),
              [](const auto& a, const auto& b) { return a.offset < b.offset; });
    ASSERT_EQ(sites.size(), 3u);
    EXPECT_EQ(sites[0].offset, 8);
    EXPECT_EQ(sites[1].offset, 20);
    EXPECT_EQ(sites[1].module, "KERNEL");
    EXPECT_EQ(sites[1].ordinal, 91);
    EXPECT_EQ(sites[2].module, "USER");
}

TEST(NeWriter, DosStubPrintsItsLineAndSaysItsOwnSize) {
    ne::Module module = SmallTask();
    module.stubMessage = "Needs Windows.";
    ne::Bytes file = ne::WriteModule(module);
    uint32_t lastPage = Le(file, 2, 2), pages = Le(file, 4, 2);
    uint32_t size = (pages - 1) * 512 + lastPage;
    ASSERT_LE(size, Le(file, 0x3C, 4)) << "the DOS image ends before the NE header";
    std::string stub(file.begin() + 64, file.begin() + size);
    EXPECT_NE(stub.find("Needs Windows.\r\n$"), std::string::npos);
    EXPECT_EQ(stub.back(), '$');
    EXPECT_EQ(Le(file, 8, 2), 4u) << "header of 64 bytes";
}

TEST(NeWriter, RefusesWhatTheFormatCannotSay) {
    struct Case {
        const char* name;
        void (*spoil)(ne::Module&);
    };
    const Case cases[] = {
        {"segment over 64 KiB", [](ne::Module& m) { m.segments[0].image.resize(65537); }},
        {"allocation below the image", [](ne::Module& m) { m.segments[0].allocation = 10; }},
        {"site outside the image", [](ne::Module& m) { m.segments[0].imports[0].offset = 62; }},
        {"overlapping sites", [](ne::Module& m) { m.segments[0].imports[1].offset = 10; }},
        {"sites without an image",
         [](ne::Module& m) {
             m.segments[1].imports = {{0, "A", 1}};
         }},
        {"no entry segment", [](ne::Module& m) { m.entrySegment = 3; }},
        {"no automatic data segment", [](ne::Module& m) { m.autoDataSegment = 3; }},
        {"empty module name", [](ne::Module& m) { m.name.clear(); }},
        {"module name over 255", [](ne::Module& m) { m.name.assign(256, 'A'); }},
        {"dollar in the stub line", [](ne::Module& m) { m.stubMessage = "costs $5"; }},
        {"no segments", [](ne::Module& m) { m.segments.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ne::Module module = SmallTask();
        c.spoil(module);
        EXPECT_THROW(ne::WriteModule(module), ne::Error);
    }
}

TEST(NeReader, RefusesFilesThatAreNoNeFiles) {
    ne::Bytes good = ne::WriteModule(SmallTask());
    const size_t h = Le(good, 0x3C, 4);
    EXPECT_THROW(ne::ReadModule(ne::Bytes(good.begin(), good.begin() + 40)), ne::Error);
    ne::Bytes noNe = good;
    noNe[h] = 'P';
    EXPECT_THROW(ne::ReadModule(noNe), ne::Error);
    // A chain that points back at itself never ends.
    ne::Bytes loop = good;
    size_t code = Le(good, h + Le(good, h + 0x22, 2), 2) << Le(good, h + 0x32, 2);
    loop[code + 20] = 8;
    loop[code + 21] = 0;
    EXPECT_THROW(ne::ReadModule(loop), ne::Error);
}

}  // namespace
