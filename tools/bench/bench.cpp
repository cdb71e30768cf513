// SPDX-License-Identifier: MIT
// qvbench: the block decoder's speed per content class, beside the literal reference decoder,
// libmspack's SZDD decoder, zlib's inflate and memcpy on the same content, in MB/s of output;
// then the ratios of this run. Also the whole extraction of a large member through ExtractEntry
// beside a plain file copy, and a scan over many members through FindEntry.
//
// Content classes: Windows executables (the DLLs that wine installs, when present; otherwise the
// writer's executable-like content), English-like text, random bytes and long repeats.
//
// Usual Google Benchmark options apply (--benchmark_filter=..., --benchmark_min_time=...).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "codec/decoder.h"
#include "codec/decoder_paths.h"
#include "quorvane/version.h"
#include "tools/bench/content.h"
#include "tools/bench/szdd.h"
#include "tools/reference/reference_decoder.h"
#include "tools/writer/corpus.h"
#include "tools/writer/writer.h"

namespace {

namespace fs = std::filesystem;
using bench::Bytes;

// A class's content with the other decoders' compressed forms of it.
struct Content : bench::Content {
    Bytes szdd;
    Bytes zlib;
};

std::vector<Content>& Classes() {
    static std::vector<Content> classes = [] {
        std::vector<Content> all;
        for (const bench::Content& c : bench::Classes()) {
            Content x;
            static_cast<bench::Content&>(x) = c;
            x.szdd = szdd::Compress(x.data);
            uLongf size = compressBound(x.data.size());
            x.zlib.resize(size);
            compress2(x.zlib.data(), &size, x.data.data(), x.data.size(), 6);
            x.zlib.resize(size);
            all.push_back(std::move(x));
        }
        return all;
    }();
    return classes;
}

size_t PackedSize(const Content& c) {
    size_t n = 0;
    for (const Bytes& b : c.blocks) n += 2 + b.size();
    return n;
}

using DecodeFn = uint16_t (*)(const uint8_t*, uint16_t, uint8_t, int32_t, int32_t&, uint8_t*,
                              archive::BlockFault*);

// Decodes the class's member block by block the way the extraction does; returns false when the
// output is not the content.
bool DecodeMember(DecodeFn decode, const Content& c, uint8_t* work, Bytes* check) {
    int32_t produced = 0;
    const auto total = static_cast<int32_t>(c.data.size());
    for (const Bytes& block : c.blocks) {
        const uint16_t end = decode(block.data(), static_cast<uint16_t>(block.size()), 1, total,
                                    produced, work, nullptr);
        if (end == archive::BadBlock) return false;
        if (check != nullptr) check->insert(check->end(), work + archive::HistorySize, work + end);
        benchmark::DoNotOptimize(work[end - 1]);
        archive::CarryHistory(work);
    }
    return produced == total;
}

void Finish(benchmark::State& state, const Content& c) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.data.size()));
    state.SetLabel(c.origin);
}

void BenchDecoder(benchmark::State& state, const Content& c, DecodeFn decode,
                  archive::DecoderPath path) {
    if (!archive::SelectDecoderPath(path)) {
        state.SkipWithError("path not available on this processor");
        return;
    }
    Bytes work(archive::WorkBufferSize);
    Bytes check;
    if (!DecodeMember(decode, c, work.data(), &check) || check != c.data) {
        state.SkipWithError("decoded bytes differ from the content");
        return;
    }
    for (auto _ : state) DecodeMember(decode, c, work.data(), nullptr);
    state.counters["ratio"] =
        static_cast<double>(PackedSize(c)) / static_cast<double>(c.data.size());
    Finish(state, c);
    archive::SelectDecoderPath(archive::DecoderPath::Best);
}

// The decoders taking turns on the class's member, each round one member with each: the fast
// path in use (the two-phase decoder where the processor has SSSE3), the SSSE3 group loop it
// replaced ("old"), and the reference; the medians of the rounds' ratios. Rounds that run side
// by side see the same processor, whatever it does to all of them over the run (other work, a
// clock that moves), which separate benchmarks a second apart do not. Without SSSE3 the old
// loop is left out and the fast path is the portable one.
void BenchPaired(benchmark::State& state, const Content& c) {
    Bytes work(archive::WorkBufferSize);
    std::vector<double> newRef, oldRef, newOld;
    using Clock = std::chrono::steady_clock;
    DecodeFn old = nullptr;
#if defined(QV_DECODER_X86)
    if (archive::DecoderPathAvailable(archive::DecoderPath::Ssse3)) {
        archive::SelectDecoderPath(archive::DecoderPath::Best);  // builds the tables
        old = archive::x86::DecodeBlockSsse3;
    }
#endif
    bool newFirst = true;
    for (auto _ : state) {
        // The reference, then the two fast decoders in turns: each comes first after the
        // reference in every other round, so that neither always meets what the reference left
        // in the caches and the branch predictors.
        const auto t0 = Clock::now();
        DecodeMember(reference::DecodeBlock, c, work.data(), nullptr);
        const auto t1 = Clock::now();
        double fast = 0, loop = 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool doNew = (turn == 0) == newFirst;
            if (!doNew && old == nullptr) continue;
            const auto a = Clock::now();
            DecodeMember(doNew ? archive::DecodeBlock : old, c, work.data(), nullptr);
            const double seconds = std::chrono::duration<double>(Clock::now() - a).count();
            (doNew ? fast : loop) = seconds;
        }
        newFirst = !newFirst;
        const double ref = std::chrono::duration<double>(t1 - t0).count();
        newRef.push_back(ref / fast);
        if (old != nullptr) {
            oldRef.push_back(ref / loop);
            newOld.push_back(loop / fast);
        }
    }
    auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    };
    state.counters["fast/ref"] = median(newRef);
    state.counters["old/ref"] = median(oldRef);
    state.counters["new/old"] = median(newOld);
    state.SetLabel(c.origin);
}

void BenchSzdd(benchmark::State& state, const Content& c) {
    szdd::Decompressor decompressor;
    if (decompressor.Run(c.szdd) != c.data) {
        state.SkipWithError("libmspack's output differs from the content");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(decompressor.Run(c.szdd).data());
    state.counters["ratio"] =
        static_cast<double>(c.szdd.size()) / static_cast<double>(c.data.size());
    Finish(state, c);
}

void BenchZlib(benchmark::State& state, const Content& c) {
    Bytes out(c.data.size());
    for (auto _ : state) {
        uLongf size = out.size();
        if (uncompress(out.data(), &size, c.zlib.data(), c.zlib.size()) != Z_OK) {
            state.SkipWithError("inflate failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    if (out != c.data) state.SkipWithError("inflated bytes differ from the content");
    state.counters["ratio"] =
        static_cast<double>(c.zlib.size()) / static_cast<double>(c.data.size());
    Finish(state, c);
}

// The class's member into one buffer of its size, as an extraction into memory does it: each
// block decoded in the work area and copied out, or (direct) straight to its place where the
// room behind it allows and through the work area for the rest.
bool DecodeIntoMemory(const Content& c, bool direct, uint8_t* work, uint8_t* out) {
    int32_t produced = 0;
    const auto total = static_cast<int32_t>(c.data.size());
    bool historyInWork = true;
    for (const Bytes& block : c.blocks) {
        const auto length = static_cast<uint16_t>(block.size());
        uint8_t* at = out + produced;
        const auto room = static_cast<uint32_t>(total - produced);
        if (direct && room >= archive::DirectRoom(1, length)) {
            if (archive::DecodeBlockTo(block.data(), length, 1, total, produced, at, room) ==
                archive::BadBlock)
                return false;
            historyInWork = false;
            continue;
        }
        if (!historyInWork) archive::CarryHistoryFrom(work, at, static_cast<uint32_t>(produced));
        historyInWork = true;
        const uint16_t end = archive::DecodeBlock(block.data(), length, 1, total, produced, work);
        if (end == archive::BadBlock) return false;
        std::memcpy(at, work + archive::HistorySize, end - archive::HistorySize);
        archive::CarryHistory(work);
    }
    return produced == total;
}

void BenchIntoMemory(benchmark::State& state, const Content& c, bool direct) {
    Bytes work(archive::WorkBufferSize), out(c.data.size());
    if (!DecodeIntoMemory(c, direct, work.data(), out.data()) || out != c.data) {
        state.SkipWithError("decoded bytes differ from the content");
        return;
    }
    for (auto _ : state) {
        DecodeIntoMemory(c, direct, work.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    Finish(state, c);
}

void BenchMemcpy(benchmark::State& state, const Content& c) {
    Bytes out(c.data.size());
    for (auto _ : state) {
        std::memcpy(out.data(), c.data.data(), c.data.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    Finish(state, c);
}

// ---- extraction and lookup
// ------------------------------------------------------------------------

constexpr size_t LargeMemberSize = 64 << 20;
constexpr int ScanMembers = 100000;

struct Scratch {
    fs::path dir;
    Scratch() {
        dir = fs::temp_directory_path() / ("qvbench-" + std::to_string(getpid()));
        fs::create_directories(dir);
    }
    ~Scratch() {
        std::error_code error;
        fs::remove_all(dir, error);
    }
};

Scratch& ScratchDir() {
    static Scratch scratch;
    return scratch;
}

void WriteWhole(const fs::path& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// An archive holding one member of LargeMemberSize bytes (executable-like content).
const fs::path& LargeArchive() {
    static fs::path path = [] {
        writer::Member m;
        m.name = "LARGE.BIN";
        m.data = writer::MakeCorpus(writer::Kind::Executable, LargeMemberSize, 9);
        m.level = 1;
        fs::path p = ScratchDir().dir / "large.arc";
        WriteWhole(p, writer::BuildArchive({m}));
        WriteWhole(ScratchDir().dir / "large.bin", m.data);
        return p;
    }();
    return path;
}

void BenchExtract(benchmark::State& state) {
    const fs::path& archivePath = LargeArchive();
    const fs::path out = ScratchDir().dir / "out";
    fs::create_directories(out);
    archive::InitArchiveReader();
    archive::SetTargetDir(out.c_str());
    archive::ArchiveHandle handle = archive::OpenArchive(archivePath.c_str());
    archive::ArchiveEntry entry{};
    if (handle == archive::InvalidArchive || !archive::FindEntry(handle, "LARGE.BIN", entry)) {
        state.SkipWithError("cannot open the archive");
        return;
    }
    for (auto _ : state) {
        if (!archive::ExtractEntry(handle, entry, nullptr)) {
            state.SkipWithError("extraction failed");
            break;
        }
    }
    archive::FreeEntry(entry);
    archive::CloseArchive(handle);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * LargeMemberSize));
}

// The same bytes copied from file to file with read and write in blocks of 32768 bytes.
void BenchFileCopy(benchmark::State& state) {
    LargeArchive();
    const fs::path from = ScratchDir().dir / "large.bin";
    const fs::path to = ScratchDir().dir / "copy.bin";
    Bytes buffer(archive::WorkBufferSize);
    for (auto _ : state) {
        int in = open(from.c_str(), O_RDONLY);
        int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ssize_t n;
        while ((n = read(in, buffer.data(), buffer.size())) > 0) {
            if (write(out, buffer.data(), static_cast<size_t>(n)) != n) break;
        }
        close(out);
        close(in);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * LargeMemberSize));
}

// FindEntry over ScanMembers small members for the last one's name.
void BenchScan(benchmark::State& state) {
    static const fs::path path = [] {
        std::vector<writer::Member> members(ScanMembers);
        for (int i = 0; i < ScanMembers; ++i) {
            members[i].name = "DIR\\FILE" + std::to_string(i) + ".DAT";
            members[i].data = {static_cast<uint8_t>(i), 1, 2, 3};
            members[i].flags = 0;
        }
        fs::path p = ScratchDir().dir / "many.arc";
        WriteWhole(p, writer::BuildArchive(members));
        return p;
    }();
    archive::InitArchiveReader();
    archive::ArchiveHandle handle = archive::OpenArchive(path.c_str());
    const std::string last = "FILE" + std::to_string(ScanMembers - 1) + ".DAT";
    for (auto _ : state) {
        archive::ArchiveEntry entry{};
        if (!archive::FindEntry(handle, last.c_str(), entry)) {
            state.SkipWithError("last member not found");
            break;
        }
        archive::FreeEntry(entry);
    }
    archive::CloseArchive(handle);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ScanMembers);
}

// ---- report
// ---------------------------------------------------------------------------------------

// The console report, and at its end the ratios of this run's throughputs.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median, reported after the single runs, has the last word.
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) speed_[run.run_name.str()] = it->second.value;
            for (const char* counter : {"fast/ref", "old/ref", "new/old"}) {
                it = run.counters.find(counter);
                if (it != run.counters.end()) {
                    paired_[run.run_name.str() + " " + counter] = it->second.value;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nThroughput in MB/s of output and ratios of this run\n");
        std::printf("%-12s %9s %9s %9s %9s %9s %9s %9s | %8s %8s %8s %8s\n", "class", "fast",
                    "old loop", "portable", "reference", "szdd", "zlib", "memcpy", "fast/ref",
                    "fast/szdd", "fast/zlib", "fast/mem");
        for (const Content& c : Classes()) {
            const double fast = Get("decode/" + c.name + "/Best");
            const double loop = Get("decode/" + c.name + "/Ssse3");
            const double portable = Get("decode/" + c.name + "/Portable");
            const double ref = Get("reference/" + c.name);
            const double sz = Get("szdd/" + c.name);
            const double zl = Get("zlib/" + c.name);
            const double mem = Get("memcpy/" + c.name);
            std::printf(
                "%-12s %9.0f %9.0f %9.0f %9.0f %9.0f %9.0f %9.0f | %8.2f %8.2f %8.2f %8.3f\n",
                c.name.c_str(), fast / 1e6, loop / 1e6, portable / 1e6, ref / 1e6, sz / 1e6,
                zl / 1e6, mem / 1e6, Ratio(fast, ref), Ratio(fast, sz), Ratio(fast, zl),
                Ratio(fast, mem));
        }
        if (!paired_.empty()) {
            std::printf(
                "\nTaking turns (medians of the rounds' ratios): the fast path in use "
                "(new), the SSSE3 group loop (old), the reference\n");
            std::printf("%-12s %8s %8s %8s\n", "class", "new/ref", "old/ref", "new/old");
            for (const Content& c : Classes()) {
                const std::string name = "paired/" + c.name;
                auto it = paired_.find(name + " fast/ref");
                if (it == paired_.end()) continue;
                std::printf("%-12s %8.2f %8.2f %8.2f\n", c.name.c_str(), it->second,
                            paired_[name + " old/ref"], paired_[name + " new/old"]);
            }
        }
        std::printf("\nInto memory, MB/s: decoded and copied out of the work area, and straight\n");
        for (const Content& c : Classes()) {
            const double copied = Get("memory/" + c.name + "/copy");
            const double direct = Get("memory/" + c.name + "/direct");
            std::printf("%-12s %9.0f %9.0f | %8.2f\n", c.name.c_str(), copied / 1e6, direct / 1e6,
                        Ratio(direct, copied));
        }
        const double extract = Get("extract/64MiB"), copy = Get("filecopy/64MiB");
        if (extract > 0 && copy > 0) {
            std::printf("\nextraction of 64 MiB: %.0f MB/s, file copy %.0f MB/s, ratio %.2f\n",
                        extract / 1e6, copy / 1e6, extract / copy);
        }
        std::printf("fast path in use: %s\n",
                    archive::DecoderPathName(archive::ActiveDecoderPath()));
    }

  private:
    double Get(const std::string& name) const {
        auto it = speed_.find(name);
        return it == speed_.end() ? 0 : it->second;
    }
    static double Ratio(double a, double b) { return a > 0 && b > 0 ? a / b : 0; }

    std::map<std::string, double> speed_;
    std::map<std::string, double> paired_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("qvbench " QUORVANE_VERSION_STRING "\n");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    for (const Content& c : Classes()) {
        const Content* p = &c;
        for (auto path : {archive::DecoderPath::Best, archive::DecoderPath::Ssse3,
                          archive::DecoderPath::Portable}) {
            benchmark::RegisterBenchmark(
                ("decode/" + c.name + "/" + archive::DecoderPathName(path)).c_str(),
                [p, path](benchmark::State& s) {
                    BenchDecoder(s, *p, archive::DecodeBlock, path);
                });
        }
        benchmark::RegisterBenchmark(("reference/" + c.name).c_str(), [p](benchmark::State& s) {
            BenchDecoder(s, *p, reference::DecodeBlock, archive::DecoderPath::Best);
        });
        benchmark::RegisterBenchmark(("paired/" + c.name).c_str(),
                                     [p](benchmark::State& s) { BenchPaired(s, *p); });
        benchmark::RegisterBenchmark(("szdd/" + c.name).c_str(),
                                     [p](benchmark::State& s) { BenchSzdd(s, *p); });
        benchmark::RegisterBenchmark(("zlib/" + c.name).c_str(),
                                     [p](benchmark::State& s) { BenchZlib(s, *p); });
        for (bool direct : {false, true}) {
            benchmark::RegisterBenchmark(
                ("memory/" + c.name + (direct ? "/direct" : "/copy")).c_str(),
                [p, direct](benchmark::State& s) { BenchIntoMemory(s, *p, direct); });
        }
        benchmark::RegisterBenchmark(("memcpy/" + c.name).c_str(),
                                     [p](benchmark::State& s) { BenchMemcpy(s, *p); });
    }
    benchmark::RegisterBenchmark("extract/64MiB", BenchExtract)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("filecopy/64MiB", BenchFileCopy)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("scan/100000", BenchScan)->Unit(benchmark::kMillisecond);

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
