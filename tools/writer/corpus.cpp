// SPDX-License-Identifier: MIT
// Deterministic content generators. Only our own generator and arithmetic are used (no standard
// distributions), so the bytes are the same with every compiler and library.
#include "tools/writer/corpus.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace writer {
namespace {

class Rng {
  public:
    explicit Rng(uint64_t seed) : state_(seed ^ 0x6A09E667F3BCC909ull) {}

    uint64_t Next() {  // splitmix64
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n), n > 0 (the bias of the modulo is irrelevant here).
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
    // Uniform in [lo, hi].
    uint32_t Range(uint32_t lo, uint32_t hi) { return lo + Below(hi - lo + 1); }
    bool Chance(uint32_t percent) { return Below(100) < percent; }
    uint8_t Byte() { return static_cast<uint8_t>(Next()); }
    // Skewed towards small indices: about Zipf-like over [0, n).
    uint32_t Skewed(uint32_t n) {
        const uint32_t a = Below(n), b = Below(n);
        return std::min(a, b) * std::min(a, b) / n;
    }

  private:
    uint64_t state_;
};

class Sink {
  public:
    explicit Sink(size_t size) : size_(size) { out_.reserve(size); }
    bool Full() const { return out_.size() >= size_; }
    size_t Size() const { return out_.size(); }
    void Put(uint8_t b) {
        if (!Full()) out_.push_back(b);
    }
    void Put(std::string_view s) {
        for (char c : s) Put(static_cast<uint8_t>(c));
    }
    void Le16(uint32_t v) {
        Put(static_cast<uint8_t>(v));
        Put(static_cast<uint8_t>(v >> 8));
    }
    void Le32(uint32_t v) {
        Le16(v);
        Le16(v >> 16);
    }
    void Fill(uint8_t b, size_t n) {
        for (size_t i = 0; i < n && !Full(); ++i) out_.push_back(b);
    }
    void Align(size_t a, uint8_t b = 0) {
        while (out_.size() % a != 0 && !Full()) out_.push_back(b);
    }
    std::vector<uint8_t> Take() {
        out_.resize(size_, 0);
        return std::move(out_);
    }

  private:
    size_t size_;
    std::vector<uint8_t> out_;
};

// ---- executable ------------------------------------------------------------------------------

constexpr const char* ImportNames[] = {
    "GetProcAddress",
    "LoadLibraryA",
    "GetModuleHandleA",
    "ExitProcess",
    "CreateFileA",
    "ReadFile",
    "WriteFile",
    "CloseHandle",
    "GetLastError",
    "SetFilePointer",
    "HeapAlloc",
    "HeapFree",
    "GetProcessHeap",
    "MessageBoxA",
    "GetWindowTextA",
    "SendMessageA",
    "PostQuitMessage",
    "DefWindowProcA",
    "RegisterClassA",
    "CreateWindowExA",
    "ShowWindow",
    "UpdateWindow",
    "GetMessageA",
    "DispatchMessageA",
    "TranslateMessage",
    "lstrcpyA",
    "lstrlenA",
    "lstrcmpiA",
    "GetDlgItem",
    "EndDialog",
    "GetSystemDirectoryA",
    "GetWindowsDirectoryA",
    "DeleteFileA",
    "MoveFileA",
    "GetFileAttributesA",
    "SetFileAttributesA",
    "FindFirstFileA",
    "FindNextFileA",
    "FindClose",
    "GetTickCount",
};
constexpr const char* LibraryNames[] = {"KERNEL32.dll", "USER32.dll",   "GDI32.dll",
                                        "SHELL32.dll",  "ADVAPI32.dll", "COMCTL32.dll"};
constexpr const char* Strings[] = {
    "Unable to open file",
    "Out of memory",
    "Setup is preparing the installation",
    "Please insert the next disk",
    "An error occurred while copying files",
    "Cancel",
    "Continue",
    "Exit Setup",
    "Select the destination directory",
    "Not enough disk space",
    "The file is read-only",
    "%s\\%s",
    "%d%%",
    "Software\\Classes",
    "Installation complete",
};

void PutHeader(Sink& s, Rng& rng) {
    // A DOS header with its stub program, then a PE-like header and section table.
    s.Put("MZ");
    s.Le16(0x90);
    s.Le16(3);
    s.Le16(0);
    s.Le16(4);
    s.Le16(0);
    s.Le16(0xFFFF);
    s.Le16(0);
    s.Le16(0xB8);
    s.Fill(0, 0x3C - 18);
    s.Le32(0x80);
    static constexpr uint8_t DosStub[] = {0x0E, 0x1F, 0xBA, 0x0E, 0x00, 0xB4, 0x09,
                                          0xCD, 0x21, 0xB8, 0x01, 0x4C, 0xCD, 0x21};
    for (uint8_t b : DosStub) s.Put(b);
    s.Put("This program cannot be run in DOS mode.\r\r\n$");
    s.Align(0x80);
    s.Put(std::string_view("PE\0\0", 4));
    s.Le16(0x14C);
    s.Le16(4);
    s.Le32(0x30000000u + rng.Below(0x1000000));
    s.Fill(0, 8);
    s.Le16(0xE0);
    s.Le16(0x10F);
    s.Le16(0x10B);
    for (int i = 0; i < 28; ++i) s.Le32(i % 3 == 0 ? 0x1000u * static_cast<uint32_t>(i) : 0);
    for (const char* name : {".text", ".rdata", ".data", ".rsrc"}) {
        const std::string_view n(name);
        s.Put(n);
        s.Fill(0, 8 - n.size());
        for (int i = 0; i < 4; ++i) s.Le32(0x1000u * rng.Range(1, 40));
        s.Fill(0, 12);
        s.Le32(0x60000020u);
    }
    s.Align(0x400);
}

// A run of x86-like instructions: prologues, moves through the frame, calls, compares, jumps.
void PutCode(Sink& s, Rng& rng, size_t bytes) {
    const size_t end = s.Size() + bytes;
    // Call targets and globals recur, as in real code.
    std::array<uint32_t, 24> targets{}, globals{};
    for (auto& t : targets) t = 0x401000u + rng.Below(0x20000);
    for (auto& g : globals) g = 0x410000u + 4 * rng.Below(0x800);
    while (s.Size() < end && !s.Full()) {
        // One function.
        s.Put(0x55);
        s.Put(0x8B);
        s.Put(0xEC);  // push ebp; mov ebp, esp
        if (rng.Chance(60)) {
            s.Put(0x83);
            s.Put(0xEC);
            s.Put(static_cast<uint8_t>(4 * rng.Range(1, 16)));  // sub esp, n
        }
        for (int i = 0; i < 3; ++i)
            if (rng.Chance(50)) s.Put(static_cast<uint8_t>(0x53 + i));  // push ebx/esi/edi
        const uint32_t count = rng.Range(4, 30);
        for (uint32_t i = 0; i < count; ++i) {
            switch (rng.Below(9)) {
                case 0:  // mov reg, [ebp+disp8]
                    s.Put(0x8B);
                    s.Put(static_cast<uint8_t>(0x45 + 8 * rng.Below(4)));
                    s.Put(static_cast<uint8_t>(rng.Chance(50) ? 8 + 4 * rng.Below(4)
                                                              : 0x100 - 4 * rng.Range(1, 8)));
                    break;
                case 1:  // mov [ebp+disp8], reg
                    s.Put(0x89);
                    s.Put(static_cast<uint8_t>(0x45 + 8 * rng.Below(4)));
                    s.Put(static_cast<uint8_t>(0x100 - 4 * rng.Range(1, 8)));
                    break;
                case 2:  // push imm / push reg; call rel32
                    if (rng.Chance(50)) {
                        s.Put(0x6A);
                        s.Put(static_cast<uint8_t>(rng.Below(4)));
                    } else {
                        s.Put(static_cast<uint8_t>(0x50 + rng.Below(8)));
                    }
                    s.Put(0xE8);
                    s.Le32(targets[rng.Skewed(targets.size())] - 0x401000u - rng.Below(0x2000));
                    break;
                case 3:  // call dword ptr [import]
                    s.Put(0xFF);
                    s.Put(0x15);
                    s.Le32(0x40E000u + 4 * rng.Skewed(40));
                    break;
                case 4:  // mov eax, [global]
                    s.Put(0xA1);
                    s.Le32(globals[rng.Skewed(globals.size())]);
                    break;
                case 5:  // test/cmp; jcc rel8
                    if (rng.Chance(50)) {
                        s.Put(0x85);
                        s.Put(0xC0);
                    } else {
                        s.Put(0x83);
                        s.Put(0xF8);
                        s.Put(static_cast<uint8_t>(rng.Skewed(16)));
                    }
                    s.Put(static_cast<uint8_t>(0x74 + rng.Below(2)));
                    s.Put(static_cast<uint8_t>(rng.Range(2, 0x40)));
                    break;
                case 6:  // xor eax, eax / reg-reg moves
                    s.Put(rng.Chance(50) ? 0x33 : 0x8B);
                    s.Put(static_cast<uint8_t>(0xC0 + rng.Below(64)));
                    break;
                case 7:  // mov reg, imm32
                    s.Put(static_cast<uint8_t>(0xB8 + rng.Below(8)));
                    s.Le32(rng.Chance(50) ? rng.Skewed(256) : 0x410000u + rng.Below(0x4000));
                    break;
                default:  // add esp, n after a call
                    s.Put(0x83);
                    s.Put(0xC4);
                    s.Put(static_cast<uint8_t>(4 * rng.Range(1, 4)));
                    break;
            }
        }
        for (int i = 2; i >= 0; --i)
            if (rng.Chance(50)) s.Put(static_cast<uint8_t>(0x5B + i));  // pop
        s.Put(0x8B);
        s.Put(0xE5);
        s.Put(0x5D);  // mov esp, ebp; pop ebp
        if (rng.Chance(50)) {
            s.Put(0xC3);
        } else {
            s.Put(0xC2);
            s.Le16(4 * rng.Range(1, 4));
        }
        s.Align(16, 0xCC);
    }
}

// Pointer tables and small records, then strings and import names.
void PutData(Sink& s, Rng& rng, size_t bytes) {
    const size_t end = s.Size() + bytes;
    while (s.Size() < end && !s.Full()) {
        switch (rng.Below(4)) {
            case 0: {  // a table of increasing addresses
                uint32_t a = 0x401000u + rng.Below(0x10000);
                for (uint32_t i = rng.Range(8, 64); i > 0; --i) {
                    s.Le32(a);
                    a += rng.Range(4, 0x80);
                }
                break;
            }
            case 1: {  // records of small numbers
                for (uint32_t i = rng.Range(4, 32); i > 0; --i) {
                    s.Le16(rng.Skewed(64));
                    s.Le16(rng.Below(3));
                    s.Le32(rng.Skewed(1024));
                }
                break;
            }
            case 2: {  // import names, hint before each
                s.Put(LibraryNames[rng.Below(std::size(LibraryNames))]);
                s.Put(0);
                for (uint32_t i = rng.Range(3, 12); i > 0; --i) {
                    s.Le16(rng.Below(0x300));
                    s.Put(ImportNames[rng.Below(std::size(ImportNames))]);
                    s.Put(0);
                    s.Align(2);
                }
                break;
            }
            default:  // message strings
                for (uint32_t i = rng.Range(1, 5); i > 0; --i) {
                    s.Put(Strings[rng.Below(std::size(Strings))]);
                    s.Put(0);
                }
                s.Align(4);
                break;
        }
    }
}

std::vector<uint8_t> MakeExecutable(size_t size, Rng& rng) {
    Sink s(size);
    PutHeader(s, rng);
    while (!s.Full()) {
        PutCode(s, rng, rng.Range(2048, 24576));
        s.Align(0x200);
        PutData(s, rng, rng.Range(512, 6144));
        if (rng.Chance(60)) s.Fill(0, rng.Range(64, 3000));  // uninitialised data, padding
        s.Align(0x200);
    }
    return s.Take();
}

// ---- text ------------------------------------------------------------------------------------

constexpr const char* Words[] = {
    "the",      "of",      "and",      "to",          "a",         "in",        "is",
    "that",     "for",     "it",       "as",          "with",      "be",        "on",
    "not",      "this",    "by",       "are",         "or",        "from",      "at",
    "which",    "an",      "have",     "all",         "can",       "will",      "one",
    "when",     "there",   "setup",    "file",        "program",   "disk",      "directory",
    "install",  "windows", "copy",     "system",      "user",      "select",    "option",
    "before",   "after",   "computer", "version",     "drive",     "space",     "memory",
    "display",  "printer", "network",  "application", "readme",    "manual",    "chapter",
    "section",  "figure",  "table",    "example",     "describes", "following", "must",
    "should",   "may",     "each",     "other",       "more",      "than",      "about",
    "into",     "only",    "new",      "old",         "first",     "last",      "time",
    "way",      "use",     "make",     "information", "software",  "hardware",  "configuration",
    "settings", "startup", "restart",  "continue",    "cancel",    "press",     "enter",
    "key",      "menu",    "window",   "dialog",      "box",       "button",    "choose",
    "click",    "type",    "name",     "path",        "command",
};

std::vector<uint8_t> MakeText(size_t size, Rng& rng) {
    Sink s(size);
    std::string line;
    bool sentenceStart = true;
    while (!s.Full()) {
        std::string word = Words[rng.Skewed(std::size(Words))];
        if (sentenceStart) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        sentenceStart = false;
        if (rng.Chance(12)) {
            word += rng.Chance(70) ? "." : (rng.Chance(50) ? "," : ";");
            sentenceStart = word.back() == '.';
        }
        if (line.size() + 1 + word.size() > 72) {
            s.Put(line);
            s.Put("\r\n");
            if (rng.Chance(10)) s.Put("\r\n");  // a paragraph break
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
    }
    return s.Take();
}

// ---- random and repeats ----------------------------------------------------------------------

std::vector<uint8_t> MakeRandom(size_t size, Rng& rng) {
    std::vector<uint8_t> out(size);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const uint64_t v = rng.Next();
        for (int k = 0; k < 8; ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    for (; i < size; ++i) out[i] = rng.Byte();
    return out;
}

std::vector<uint8_t> MakeRepeats(size_t size, Rng& rng) {
    Sink s(size);
    while (!s.Full()) {
        switch (rng.Below(3)) {
            case 0:  // a long run of one byte
                s.Fill(rng.Chance(50) ? 0 : rng.Byte(), rng.Range(100, 5000));
                break;
            case 1: {  // a short period repeated
                uint8_t period[20];
                const uint32_t p = rng.Range(1, 20);
                for (uint32_t i = 0; i < p; ++i) period[i] = rng.Byte();
                for (uint32_t n = rng.Range(50, 3000), i = 0; i < n; ++i) s.Put(period[i % p]);
                break;
            }
            default:  // a few stray bytes between the runs
                for (uint32_t n = rng.Range(1, 16); n > 0; --n) s.Put(rng.Byte());
                break;
        }
    }
    return s.Take();
}

}  // namespace

std::vector<uint8_t> MakeCorpus(Kind kind, size_t size, uint64_t seed) {
    Rng rng(seed * 4 + static_cast<uint64_t>(kind));
    switch (kind) {
        case Kind::Executable:
            return MakeExecutable(size, rng);
        case Kind::Text:
            return MakeText(size, rng);
        case Kind::Random:
            return MakeRandom(size, rng);
        case Kind::Repeats:
            return MakeRepeats(size, rng);
    }
    return {};
}

std::string_view KindName(Kind kind) {
    switch (kind) {
        case Kind::Executable:
            return "executable";
        case Kind::Text:
            return "text";
        case Kind::Random:
            return "random";
        case Kind::Repeats:
            return "repeats";
    }
    return "";
}

std::optional<Kind> KindFromName(std::string_view name) {
    for (Kind k : AllKinds)
        if (KindName(k) == name) return k;
    return std::nullopt;
}

}  // namespace writer
