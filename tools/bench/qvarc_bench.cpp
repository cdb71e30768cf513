// SPDX-License-Identifier: MIT
// qvarcbench: qvarc's own costs that grow with the number of members, apart from the library's:
// the numbered names of members that land on one name, alone and in a whole `qvarc extract` of
// an archive whose members all have one name (the figure docs/performance.md gives).
//
//   qvarcbench [--benchmark_filter=...]   numbering/N and extract/N, N = 2000 and 20000
//
// Usual Google Benchmark options apply. extract/N writes N files into a fresh folder below the
// system's temporary folder each time; the notices of the numbered names go to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/qvarc/cli.h"
#include "tools/qvarc/names.h"
#include "tools/writer/writer.h"

namespace {

namespace fs = std::filesystem;

constexpr char OneName[] = "SETUP\\DATA.BIN";

void BenchNumbering(benchmark::State& state) {
    const std::vector<std::string> names(static_cast<size_t>(state.range(0)), "SETUP/DATA.BIN");
    for (auto _ : state) {
        std::vector<qvarc::Target> targets = qvarc::NumberTargets(names);
        benchmark::DoNotOptimize(targets.data());
    }
    state.counters["members"] = static_cast<double>(names.size());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Standard error sent to /dev/null while an object lives.
class Silence {
  public:
    Silence() : saved_(dup(STDERR_FILENO)) {
        std::fflush(stderr);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    ~Silence() {
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }

  private:
    int saved_;
};

void BenchExtract(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    const fs::path dir = fs::temp_directory_path() / ("qvarcbench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::vector<writer::Member> members(count);
    for (writer::Member& m : members) {
        m.name = OneName;
        m.data = {'x'};
    }
    const fs::path archive = dir / "one-name.qva";
    const std::vector<uint8_t> image = writer::BuildArchive(members);
    std::ofstream(archive, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    int status = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir / "out");
        state.ResumeTiming();
        Silence quiet;
        status = qvarc::RunExtract({"-q", "-d", (dir / "out").string(), archive.string()});
    }
    const size_t written =
        status == 0 ? static_cast<size_t>(std::distance(fs::directory_iterator(dir / "out/SETUP"),
                                                        fs::directory_iterator()))
                    : 0;
    fs::remove_all(dir);
    if (written != count) state.SkipWithError("not every member was extracted");
    state.counters["members"] = static_cast<double>(count);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BenchNumbering)->Name("numbering")->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BenchExtract)
    ->Name("extract")
    ->Arg(2000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
