// SPDX-License-Identifier: MIT
// Writes the seed inputs of the fuzz targets: qv_fuzz_seeds DIR makes DIR/decoder,
// DIR/installer, DIR/library (the installer seeds again) and DIR/writer. Seeds are small valid
// inputs made by the archive writer (every content kind, stored and compressed, the worked examples
// of the format), so that fuzzing starts from inputs that reach deep into the decoder and the
// extraction. They are made at build time and never committed.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codec/format.h"
#include "tools/writer/corpus.h"
#include "tools/writer/writer.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const uint32_t Stamp = writer::DosDateTime(1994, 6, 1, 12, 0, 0);

void Save(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

void PutLe(Bytes& out, uint32_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A decoder input: flags, length, OriginalSize, produced count, then the block.
Bytes DecoderInput(uint8_t flags, const Bytes& block, int32_t originalSize, int32_t produced = 0) {
    Bytes out;
    out.push_back(flags);
    PutLe(out, static_cast<uint32_t>(block.size()), 2);
    PutLe(out, static_cast<uint32_t>(originalSize), 4);
    PutLe(out, static_cast<uint32_t>(produced), 4);
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

writer::Member MemberOf(const std::string& name, const Bytes& data, bool compressed) {
    writer::Member m;
    m.name = name;
    m.flags = compressed ? writer::FlagCompressed : 0;
    m.dateTime = Stamp;
    m.data = data;
    return m;
}

void MakeDecoderSeeds(const fs::path& dir) {
    const Bytes worked = {0x14, 0x61, 0x62, 0x63, 0x00, 0x60, 0x64, 0x07, 0x10};
    Save(dir / "worked-example", DecoderInput(1, worked, 17));
    Save(dir / "full-group-trailing-flag",
         DecoderInput(1, {0x00, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x00}, 8));
    Save(dir / "overlapping-match", DecoderInput(1, {0x10, 0x61, 0x62, 0x63, 0x00, 0xF0}, 21));
    Save(dir / "far-match-second-block",
         DecoderInput(1, {0x80, 0xFF, 0x0F}, 16387, format::BlockOutputSize));
    Save(dir / "empty-stored", DecoderInput(0, {}, 0));
    Save(dir / "stored-odd-flags", DecoderInput(0xFE, {1, 2, 3, 4, 5}, 5));
    Save(dir / "stored-longest",
         DecoderInput(0, Bytes(format::MaxStoredBlock, 0x5A), format::MaxStoredBlock));
    Bytes literals;
    for (uint32_t group = 0; group < format::BlockOutputSize / format::GroupItems; ++group) {
        literals.push_back(0);
        for (uint32_t i = 0; i < format::GroupItems; ++i)
            literals.push_back(static_cast<uint8_t>(group + i));
    }
    literals.push_back(0);
    Save(dir / "literals-whole-block", DecoderInput(0xFF, literals, 100000));
    for (writer::Kind kind : writer::AllKinds) {
        Bytes data = writer::MakeCorpus(kind, 20000, 3);
        writer::Blocks blocks = writer::CompressBlocks(data);
        std::string name(writer::KindName(kind));
        Save(dir / ("first-block-" + name), DecoderInput(1, blocks[0], 20000));
        Save(dir / ("second-block-" + name),
             DecoderInput(1, blocks[1], 20000, format::BlockOutputSize));
    }
}

void MakeInstallerSeeds(const fs::path& dir) {
    for (writer::Kind kind : writer::AllKinds) {
        std::string name(writer::KindName(kind));
        Bytes small = writer::MakeCorpus(kind, 3000, 5);
        Bytes large = writer::MakeCorpus(kind, 40000, 6);
        Save(dir / ("installer-compressed-" + name),
             writer::BuildInstaller(writer::BuildArchive({MemberOf("_QVSETUP.EXE", small, true)})));
        Save(dir / ("archive-multiblock-" + name),
             writer::BuildArchive({MemberOf("DATA\\" + name + ".BIN", large, true)}));
    }
    Bytes text = writer::MakeCorpus(writer::Kind::Text, 5000, 7);
    Save(dir / "installer-stored",
         writer::BuildInstaller(writer::BuildArchive({MemberOf("_qvsetup.exe", text, false)})));
    writer::Member storedBlocks = MemberOf("SETUP\\_qvsetup.exe", text, false);
    storedBlocks.blocks = writer::StoreBlocks(text, 1500);
    Save(dir / "installer-stored-blocks", writer::BuildInstaller(writer::BuildArchive(
                                              {MemberOf("README.TXT", text, true), storedBlocks})));

    writer::Member worked;
    worked.name = "_QVSETUP.EXE";
    worked.dateTime = Stamp;
    worked.blocks = writer::Blocks{{0x14, 0x61, 0x62, 0x63, 0x00, 0x60, 0x64, 0x07, 0x10}};
    worked.originalSize = 17;
    Save(dir / "installer-worked-example", writer::BuildInstaller(writer::BuildArchive({worked})));

    // Several members, one without a name, the last one empty.
    Bytes tool = writer::MakeCorpus(writer::Kind::Executable, 2000, 8);
    Save(
        dir / "archive-several-members",
        writer::BuildArchive({MemberOf("A\\B\\TOOL.EXE", tool, true), MemberOf("", tool, false),
                              MemberOf("tool.exe", tool, false), MemberOf("EMPTY.TXT", {}, true)}));
}

}  // namespace

// Writer round-trip inputs (see writer_fuzz.cpp for the layout): every kind, output and feed,
// members of every content kind that cross block and group boundaries, an empty member, a
// setup member.
void MakeWriterSeeds(const fs::path& dir) {
    struct Piece {
        const char* name;
        uint8_t level;  // stored as level + 1
        writer::Kind kind;
        uint16_t length;
        uint8_t repeat;
    };
    const Piece pieces[] = {
        {"README.TXT", 7, writer::Kind::Text, 9000, 1},
        {"SETUP\\_QVSETUP.EXE", 2, writer::Kind::Executable, 20000, 0},
        {"DATA\\RANDOM.BIN", 7, writer::Kind::Random, 5000, 0},
        {"REPEATS", 10, writer::Kind::Repeats, 16384, 1},
        {"STORED", 0, writer::Kind::Text, 3000, 0},
        {"EMPTY", 7, writer::Kind::Text, 0, 0},
    };
    for (uint8_t mode = 0; mode < 32; mode += 3) {
        Bytes out = {mode};
        for (const Piece& p : pieces) {
            const std::string name = p.name;
            out.push_back(p.level);
            out.push_back(static_cast<uint8_t>(name.size()));
            out.insert(out.end(), name.begin(), name.end());
            PutLe(out, Stamp, 4);
            PutLe(out, p.length, 2);
            out.push_back(p.repeat);
            const Bytes content = writer::MakeCorpus(p.kind, p.length, mode);
            out.insert(out.end(), content.begin(), content.end());
        }
        Save(dir / ("archive-" + std::to_string(mode)), out);
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qv_fuzz_seeds DIR\n");
        return 1;
    }
    fs::path root = argv[1];
    fs::create_directories(root / "decoder");
    fs::create_directories(root / "installer");
    MakeDecoderSeeds(root / "decoder");
    MakeInstallerSeeds(root / "installer");
    // The library's target for whole files starts from the same installers.
    fs::create_directories(root / "library");
    MakeInstallerSeeds(root / "library");
    fs::create_directories(root / "writer");
    MakeWriterSeeds(root / "writer");
    return 0;
}
