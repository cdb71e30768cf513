// SPDX-License-Identifier: MIT
// qvne: turns the flat image of the 16-bit launcher into a Windows 3.x task (an NE file).
//
//   qvne IMAGE -o OUTPUT --module NAME... [--name NAME] [--description TEXT] [--stack BYTES]
//        [--pad-to BYTES]
//
// IMAGE starts with the launcher's image header (all little-endian 32-bit values):
//   0 "QV16"; 4 bytes of the image; 8 bytes of memory the image runs in (not used here);
//   12 offset of the 16-bit entry point; 16 and 20 start and end of the import table.
// Each import slot is 4 bytes: the ordinal, then the 1-based number of its module among the
// --module options; the loader fills in the slot with the function's far address.
// The task gets two segments: the image as its code segment, and an automatic data segment that
// holds only the 16-bit stack (--stack, default 8192 bytes). With --pad-to the file is padded
// with zeros to that size, so that an archive appended behind it starts there; an image larger
// than that is left unpadded with a warning.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/ne/ne.h"

namespace {

uint32_t Le32(const ne::Bytes& image, size_t at) {
    if (at + 4 > image.size()) throw ne::Error("the image header is cut short");
    return image[at] | image[at + 1] << 8 | image[at + 2] << 16 |
           static_cast<uint32_t>(image[at + 3]) << 24;
}

int Usage() {
    fprintf(stderr,
            "usage: qvne IMAGE -o OUTPUT --module NAME... [--name NAME] [--description TEXT]\n"
            "            [--stack BYTES] [--pad-to BYTES]\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    std::string input, output, name = "QVLAUNCH", description = "Quorvane Setup launcher";
    std::vector<std::string> modules;
    unsigned long stack = 8192, padTo = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool more = i + 1 < argc;
        if (arg == "-o" && more) {
            output = argv[++i];
        } else if (arg == "--module" && more) {
            modules.push_back(argv[++i]);
        } else if (arg == "--name" && more) {
            name = argv[++i];
        } else if (arg == "--description" && more) {
            description = argv[++i];
        } else if (arg == "--stack" && more) {
            stack = strtoul(argv[++i], nullptr, 0);
        } else if (arg == "--pad-to" && more) {
            padTo = strtoul(argv[++i], nullptr, 0);
        } else if (arg.rfind("-", 0) != 0 && input.empty()) {
            input = arg;
        } else {
            return Usage();
        }
    }
    if (input.empty() || output.empty() || modules.empty()) return Usage();

    try {
        std::ifstream in(input, std::ios::binary);
        if (!in) throw ne::Error("cannot read " + input);
        ne::Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (image.size() < 24 || memcmp(image.data(), "QV16", 4) != 0) {
            throw ne::Error(input + ": no launcher image header");
        }
        if (Le32(image, 4) != image.size()) {
            throw ne::Error(input + ": the header gives " + std::to_string(Le32(image, 4)) +
                            " bytes, the file has " + std::to_string(image.size()));
        }
        uint32_t entry = Le32(image, 12), first = Le32(image, 16), end = Le32(image, 20);
        if (entry >= image.size() || first > end || end > image.size() || (end - first) % 4) {
            throw ne::Error(input + ": entry point or import table outside the image");
        }
        if (stack < 2048 || stack > 0xF000) throw ne::Error("--stack must be 2048 to 61440");

        ne::Module module;
        module.name = name;
        module.description = description;
        module.flags = ne::ProgramMultipleData | ne::ProgramProtectedOnly | ne::Program386 |
                       ne::ApplicationWindowsApi;
        module.entrySegment = 1;
        module.entryOffset = static_cast<uint16_t>(entry);
        module.autoDataSegment = 2;
        module.stackSize = static_cast<uint16_t>(stack);

        ne::Segment code;
        code.flags = ne::SegmentMoveable | ne::SegmentPreload;
        code.allocation = static_cast<uint32_t>(image.size());
        for (uint32_t at = first; at < end; at += 4) {
            uint32_t ordinal = image[at] | image[at + 1] << 8;
            uint32_t number = image[at + 2] | image[at + 3] << 8;
            if (number == 0 || number > modules.size() || ordinal == 0) {
                throw ne::Error(input + ": import slot at " + std::to_string(at) +
                                " names module " + std::to_string(number) + ", ordinal " +
                                std::to_string(ordinal));
            }
            code.imports.push_back(
                {static_cast<uint16_t>(at), modules[number - 1], static_cast<uint16_t>(ordinal)});
        }
        code.image = std::move(image);
        ne::Segment data;
        data.flags = ne::SegmentData | ne::SegmentMoveable | ne::SegmentPreload;
        data.allocation = 16;  // the task's instance data: InitTask fills it in
        module.segments = {std::move(code), std::move(data)};

        ne::Bytes file = ne::WriteModule(module);
        size_t size = file.size();
        std::string base = output.substr(output.find_last_of('/') + 1);
        if (padTo != 0 && size > padTo) {
            fprintf(stderr, "warning: %s: image %zu bytes, %zu bytes over %lu; left unpadded\n",
                    base.c_str(), size, size - padTo, padTo);
        } else if (padTo != 0) {
            file.resize(padTo, 0);
            printf("%s: image %zu bytes, padded to %lu\n", base.c_str(), size, padTo);
        }
        std::ofstream out(output, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<long>(file.size()));
        if (!out.flush()) throw ne::Error("cannot write " + output);
        out.close();
        // A program, as a linker leaves one.
        std::error_code ignored;
        std::filesystem::permissions(output,
                                     std::filesystem::perms::owner_exec |
                                         std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add, ignored);
    } catch (const ne::Error& error) {
        fprintf(stderr, "qvne: %s\n", error.what());
        return 1;
    }
    return 0;
}
