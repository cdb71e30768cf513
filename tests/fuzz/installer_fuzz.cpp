// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes as an installer file, looked up and extracted member by member.
//
// The input is written to a file in a sandbox folder and read as an archive at offset 0 (a bare
// archive) and at EmbeddedArchiveOffset (behind a launcher's image). For each offset the setup
// member is looked up as the launcher does, then the member headers are walked with ReadEntryHeader
// as a lookup walks them, and every member found is extracted with ExtractEntry into the sandbox's
// target folder. After every extraction:
//   - nothing exists in the sandbox but the input and the target folder, and the target folder
//     holds plain files only: no name leaves the target folder;
//   - files other than the member's own and the temporary file are untouched;
//   - on success no temporary file is left, the member's file is whole (a compressed member has
//     exactly OriginalSize bytes) and, when the reference decoder can decode the member's block
//     stream, holds exactly the bytes it decodes; the progress reports run from (0, total)
//     to two equal final reports;
//   - on failure the member's old file is as it was and no temporary file is left;
//   - a member whose stream the reference decoder can decode, whose name is a plain file
//     name and which its lookup can find again, is extracted.
// Leaks are found by the address sanitizer's leak check.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "archive/extract.h"
#include "archive/lookup.h"
#include "codec/format.h"
#include "fuzz/fuzz_check.h"
#include "host/host.h"
#include "tools/reference/reference_decoder.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int32_t Offsets[] = {0, format::EmbeddedArchiveOffset};
constexpr size_t MaxMembers = 16;  // enough to reach every path; bounds the time per input
constexpr char InputName[] = "installer.exe";

// The sandbox lives for the whole run and is removed at exit.
struct Sandbox {
    fs::path root, input, out;
    Sandbox() {
        const char* base = getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/qvfuzz-XXXXXX";
        FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "no sandbox under %s", pattern.c_str());
        root = pattern;
        input = root / InputName;
        out = root / "out";
    }
    ~Sandbox() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Sandbox& TheSandbox() {
    static Sandbox sandbox;
    return sandbox;
}

// One member header as the walk met it.
struct Member {
    bool hasName;
    std::string name;
    uint8_t flags;
    uint32_t dateTime;
    int32_t originalSize, packedSize;
    size_t at;  // offset of its header in the input
};

bool Same(const Member& a, const Member& b) {
    return a.hasName == b.hasName && a.name == b.name && a.flags == b.flags &&
           a.dateTime == b.dateTime && a.originalSize == b.originalSize &&
           a.packedSize == b.packedSize;
}

char Fold(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameFolded(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Fold(a[i]) != Fold(b[i])) return false;
    }
    return true;
}

std::string FileNamePart(const std::string& name) {
    size_t slash = name.rfind('\\');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool IsPlainFileName(const std::string& part) {
    return !part.empty() && part != "." && part != ".." &&
           part.find_first_of("/:") == std::string::npos;
}

using Listing = std::map<std::string, Bytes>;

Listing ListTarget(const fs::path& out) {
    Listing listing;
    for (const auto& entry : fs::directory_iterator(out)) {
        FUZZ_CHECK(entry.is_regular_file() && !entry.is_symlink(), "%s is no plain file",
                   entry.path().c_str());
        std::ifstream in(entry.path(), std::ios::binary);
        listing[entry.path().filename()] =
            Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return listing;
}

void CheckSandbox(const Sandbox& box) {
    for (const auto& entry : fs::directory_iterator(box.root)) {
        std::string name = entry.path().filename();
        FUZZ_CHECK(name == InputName || name == "out", "%s created outside the target",
                   entry.path().c_str());
    }
}

std::vector<std::pair<int32_t, int32_t>> gReports;

bool Record(const char*, int32_t done, int32_t total) {
    gReports.emplace_back(done, total);
    return false;
}

// The headers from the signature on, as a lookup reads them: up to the first header that is not
// read whole or has a negative size, or up to and including one whose PackedSize is 0.
std::vector<Member> Walk(archive::ArchiveHandle handle, int32_t offset, const uint8_t* data,
                         size_t size) {
    std::vector<Member> members;
    host::_llseek(handle, offset, host::SeekSet);
    uint8_t signature[format::SignatureSize];
    if (host::_lread(handle, signature, sizeof signature) != sizeof signature ||
        format::ReadLe16(signature) != format::ArchiveSignature) {
        return members;
    }
    size_t at = static_cast<size_t>(offset) + format::SignatureSize;
    archive::ArchiveEntry record{};
    while (members.size() < MaxMembers && archive::ReadEntryHeader(handle, record)) {
        FUZZ_CHECK(at < size, "a header read whole behind the end of the input");
        Member m{record.Name != nullptr,
                 record.Name != nullptr ? record.Name : "",
                 record.Flags,
                 record.DateTime,
                 record.OriginalSize,
                 record.PackedSize,
                 at};
        members.push_back(m);
        if (m.originalSize < 0 || m.packedSize <= 0) break;
        at += format::HeaderMinSize + data[at] + static_cast<size_t>(m.packedSize);
        host::_llseek(handle, m.packedSize, host::SeekCurrent);
    }
    if (record.Name != nullptr) host::FreeMem(record.Name, std::strlen(record.Name) + 1);
    return members;
}

// What the extraction of members[i] must give, when the reference decoder can tell: the member's
// bytes. Empty when no outcome is promised.
std::optional<Bytes> Expected(const std::vector<Member>& members, size_t i, const uint8_t* data,
                              size_t size, size_t targetLength) {
    const Member& m = members[i];
    std::string part = FileNamePart(m.name);
    if (!m.hasName || !IsPlainFileName(part) || SameFolded(part, archive::TempFileName) ||
        targetLength + part.size() >= archive::PathBufferSize) {
        return std::nullopt;
    }
    // The extraction finds the first header equal to this one, unless an empty member ends the
    // search before it.
    size_t k = 0;
    while (k < i && !Same(members[k], m)) {
        if (members[k].originalSize <= 0) return std::nullopt;
        ++k;
    }
    if (m.originalSize <= 0) return std::nullopt;
    try {
        reference::MemberView view = reference::ReadMember({data, size}, members[k].at);
        reference::MemberCheck decoded =
            reference::CheckMember(view.stream, m.flags, m.originalSize);
        if (!decoded.Decodes()) return std::nullopt;
        return decoded.output;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void ExtractAll(archive::ArchiveHandle handle, const std::vector<Member>& members,
                const uint8_t* data, size_t size, const Sandbox& box) {
    std::string targetDir = box.out.string() + "/";
    for (size_t i = 0; i < members.size(); ++i) {
        const Member& m = members[i];
        std::string part = FileNamePart(m.name);
        std::optional<Bytes> expected = Expected(members, i, data, size, targetDir.size());
        Listing before = ListTarget(box.out);

        archive::ArchiveEntry entry{m.hasName ? const_cast<char*>(m.name.c_str()) : nullptr,
                                    m.flags, m.dateTime, m.originalSize, m.packedSize};
        gReports.clear();
        bool extracted = archive::ExtractEntry(handle, entry, Record);

        CheckSandbox(box);
        Listing after = ListTarget(box.out);
        FUZZ_CHECK(after.count(archive::TempFileName) == 0, "a temporary file is left");
        auto isOwn = [&](const std::string& name) { return m.hasName && SameFolded(name, part); };
        for (const auto& [name, bytes] : before) {
            if (isOwn(name) && extracted) continue;
            FUZZ_CHECK(after.count(name) == 1 && after[name] == bytes, "%s changed", name.c_str());
        }
        for (const auto& [name, bytes] : after) {
            FUZZ_CHECK(before.count(name) == 1 || (extracted && isOwn(name)), "%s appeared",
                       name.c_str());
        }
        if (expected) FUZZ_CHECK(extracted, "member %zu (%s) not extracted", i, m.name.c_str());
        if (!extracted) continue;

        FUZZ_CHECK(after.count(part) == 1, "%s missing after success", part.c_str());
        const Bytes& written = after[part];
        if ((m.flags & format::FlagCompressed) != 0) {
            FUZZ_CHECK(written.size() == static_cast<size_t>(m.originalSize), "%s: %zu bytes of %d",
                       part.c_str(), written.size(), m.originalSize);
        } else {
            FUZZ_CHECK(written.size() >= static_cast<size_t>(m.originalSize), "%s: %zu bytes of %d",
                       part.c_str(), written.size(), m.originalSize);
        }
        if (expected)
            FUZZ_CHECK(written == *expected, "%s differs from the reference", part.c_str());

        FUZZ_CHECK(gReports.size() >= 3, "%zu reports", gReports.size());
        FUZZ_CHECK(gReports.front().first == 0, "first report %d", gReports.front().first);
        FUZZ_CHECK(gReports[gReports.size() - 1] == gReports[gReports.size() - 2],
                   "the final report differs from the last block's");
        FUZZ_CHECK(gReports.back().first >= m.originalSize, "ended at %d of %d",
                   gReports.back().first, m.originalSize);
        for (size_t r = 0; r < gReports.size(); ++r) {
            FUZZ_CHECK(gReports[r].second == m.originalSize, "report total %d", gReports[r].second);
            if (r > 0) FUZZ_CHECK(gReports[r].first >= gReports[r - 1].first, "done went back");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Sandbox& box = TheSandbox();
    std::error_code ec;
    fs::remove_all(box.out, ec);
    fs::create_directory(box.out);
    {
        std::ofstream file(box.input, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        FUZZ_CHECK(file.good(), "cannot write %s", box.input.c_str());
    }

    for (int32_t offset : Offsets) {
        archive::InitArchiveReader();
        archive::SetArchiveOffset(offset);
        archive::SetTargetDir(box.out.c_str());
        archive::ArchiveHandle handle = archive::OpenArchive(box.input.c_str());
        FUZZ_CHECK(handle != archive::InvalidArchive, "cannot open %s", box.input.c_str());

        archive::ArchiveEntry setup{};
        if (archive::FindEntry(handle, format::SetupProgramName, setup) && setup.Name != nullptr) {
            host::FreeMem(setup.Name, std::strlen(setup.Name) + 1);
        }
        std::vector<Member> members = Walk(handle, offset, data, size);
        ExtractAll(handle, members, data, size, box);

        FUZZ_CHECK(archive::CloseArchive(handle), "close failed");
        FUZZ_CHECK(host::TakeIoError() == 0, "an I/O error was left pending");
    }
    archive::InitArchiveReader();
    return 0;
}
