// SPDX-License-Identifier: MIT
// qvlibbench: the library's memory and speed figures.
//
//   qvlibbench index [MEMBERS]      heap bytes per member of the index (default 100000 members)
//   qvlibbench write [MIB] [LEVEL]  peak heap of the streaming writer on MIB MiB (default 1024)
//   qvlibbench extract [MIB]        extraction throughput of one member of MIB MiB (default 1024)
//
// The heap is counted by this program's operator new, which the library's allocations go
// through; figures are printed one per line as "name value unit".
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "quorvane/quorvane.h"
#include "tools/writer/corpus.h"

namespace {

std::atomic<long long> live{0}, peak{0};

void* Allocate(size_t size) {
    auto* p = static_cast<size_t*>(std::malloc(size + 16));
    if (p == nullptr) throw std::bad_alloc();
    p[0] = size;
    const long long now = live += static_cast<long long>(size);
    long long seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return p + 2;
}

void Release(void* q) {
    if (q == nullptr) return;
    auto* p = static_cast<size_t*>(q) - 2;
    live -= static_cast<long long>(p[0]);
    std::free(p);
}

}  // namespace

void* operator new(size_t size) {
    return Allocate(size);
}
void* operator new[](size_t size) {
    return Allocate(size);
}
void operator delete(void* p) noexcept {
    Release(p);
}
void operator delete[](void* p) noexcept {
    Release(p);
}
void operator delete(void* p, size_t) noexcept {
    Release(p);
}
void operator delete[](void* p, size_t) noexcept {
    Release(p);
}

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void Check(qv_error e, const char* what) {
    if (e != QV_OK) {
        std::fprintf(stderr, "qvlibbench: %s: %s\n", what, qv_error_message(e));
        std::exit(1);
    }
}

int Index(size_t members) {
    qv_writer* w = nullptr;
    Check(qv_writer_create_memory(nullptr, &w), "writer");
    qv_member_spec spec;
    qv_member_spec_init(&spec);
    char name[64];
    for (size_t i = 0; i < members; ++i) {
        std::snprintf(name, sizeof name, "DATA\\FILE%06zu.TXT", i);
        spec.name = name;
        Check(qv_writer_add_memory(w, &spec, "x", 1, nullptr), "add");
    }
    Check(qv_writer_finish(w, nullptr), "finish");
    const void* data;
    size_t size;
    Check(qv_writer_memory(w, &data, &size), "memory");
    const long long before = live.load();
    peak = before;
    qv_archive* a = nullptr;
    const auto start = std::chrono::steady_clock::now();
    Check(qv_open_memory(data, size, nullptr, &a), "open");
    const double took = Seconds(start);
    const long long held = live.load() - before, top = peak.load() - before;
    std::printf("index_members %zu\n", members);
    std::printf("index_name_bytes %zu bytes\n", std::strlen(name));
    std::printf("index_heap_per_member %.1f bytes\n", static_cast<double>(held) / members);
    std::printf("index_peak_per_member %.1f bytes\n", static_cast<double>(top) / members);
    std::printf("index_scan_time %.3f s\n", took);
    qv_archive_close(a);
    qv_writer_free(w);
    return 0;
}

int Write(size_t mib, int level) {
    const std::vector<uint8_t> chunk = writer::MakeCorpus(writer::Kind::Executable, 16u << 20);
    FILE* out = std::tmpfile();
    if (out == nullptr) return 1;
    const long long before = live.load();
    peak = before;
    qv_writer* w = nullptr;
    Check(qv_writer_create_fd(fileno(out), nullptr, &w), "writer");
    qv_member_spec spec;
    qv_member_spec_init(&spec);
    spec.name = "BIG.EXE";
    spec.level = level;
    const auto start = std::chrono::steady_clock::now();
    Check(qv_writer_begin(w, &spec), "begin");
    for (size_t done = 0; done < (mib << 20); done += chunk.size())
        Check(qv_writer_write(w, chunk.data(), chunk.size()), "write");
    qv_written_member m;
    Check(qv_writer_end(w, &m), "end");
    Check(qv_writer_finish(w, nullptr), "finish");
    const double took = Seconds(start);
    std::printf("write_input %zu MiB\n", mib);
    std::printf("write_level %d\n", level);
    std::printf("write_packed %d bytes\n", m.packed_size);
    std::printf("write_peak_heap %.2f MiB\n",
                static_cast<double>(peak.load() - before) / (1 << 20));
    std::printf("write_speed %.1f MiB/s\n", static_cast<double>(mib) / took);
    qv_writer_free(w);
    std::fclose(out);
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    std::printf("process_max_rss %.1f MiB (the 16 MiB input chunk included)\n",
                static_cast<double>(usage.ru_maxrss) / 1024);
    return 0;
}

int DiscardWrite(void* user, const void*, size_t size) {
    *static_cast<uint64_t*>(user) += size;
    return 0;
}

int Extract(size_t mib) {
    // One member of MIB MiB, written once at the default level, then decoded from memory and
    // from a file descriptor.
    const std::vector<uint8_t> chunk = writer::MakeCorpus(writer::Kind::Executable, 16u << 20);
    qv_writer* w = nullptr;
    Check(qv_writer_create_memory(nullptr, &w), "writer");
    qv_member_spec spec;
    qv_member_spec_init(&spec);
    spec.name = "BIG.EXE";
    Check(qv_writer_begin(w, &spec), "begin");
    for (size_t done = 0; done < (mib << 20); done += chunk.size())
        Check(qv_writer_write(w, chunk.data(), chunk.size()), "write");
    Check(qv_writer_end(w, nullptr), "end");
    Check(qv_writer_finish(w, nullptr), "finish");
    const void* data;
    size_t size;
    Check(qv_writer_memory(w, &data, &size), "memory");
    qv_archive* a = nullptr;
    Check(qv_open_memory(data, size, nullptr, &a), "open");
    uint64_t total = 0;
    const qv_sink sink{&total, DiscardWrite, nullptr};
    auto start = std::chrono::steady_clock::now();
    Check(qv_extract(a, 0, &sink, nullptr), "extract");
    double took = Seconds(start);
    std::printf("extract_member %zu MiB (packed %zu MiB)\n", mib, size >> 20);
    std::printf("extract_to_sink %.1f MiB/s\n", static_cast<double>(total) / (1 << 20) / took);
    FILE* devnull = std::fopen("/dev/null", "wb");
    start = std::chrono::steady_clock::now();
    Check(qv_extract_to_fd(a, 0, fileno(devnull), nullptr, nullptr, nullptr), "extract to fd");
    took = Seconds(start);
    std::printf("extract_to_fd %.1f MiB/s\n", static_cast<double>(total) / (1 << 20) / took);
    // From a file (in /dev/shm where there is one), read through pread.
    const std::string path =
        std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/qvlibbench.qv";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
        std::fprintf(stderr, "qvlibbench: cannot write %s\n", path.c_str());
        return 1;
    }
    qv_archive* fromFile = nullptr;
    Check(qv_open_path(path.c_str(), nullptr, &fromFile), "open file");
    start = std::chrono::steady_clock::now();
    Check(qv_extract_to_fd(fromFile, 0, fileno(devnull), nullptr, nullptr, nullptr), "extract");
    took = Seconds(start);
    std::printf("extract_file_to_fd %.1f MiB/s\n", static_cast<double>(total) / (1 << 20) / took);
    qv_archive_close(fromFile);
    unlink(path.c_str());
    std::fclose(devnull);
    qv_archive_close(a);
    qv_writer_free(w);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    const long n = argc > 2 ? std::atol(argv[2]) : 0;
    if (what == "index") return Index(n > 0 ? static_cast<size_t>(n) : 100000);
    if (what == "write")
        return Write(n > 0 ? static_cast<size_t>(n) : 1024,
                     argc > 3 ? std::atoi(argv[3]) : QV_LEVEL_DEFAULT);
    if (what == "extract") return Extract(n > 0 ? static_cast<size_t>(n) : 1024);
    std::fprintf(stderr,
                 "usage: qvlibbench index [MEMBERS] | write [MIB] [LEVEL] | extract [MIB]\n");
    return 2;
}
