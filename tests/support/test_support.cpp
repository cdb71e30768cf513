// SPDX-License-Identifier: MIT
#include "support/test_support.h"

#include "codec/format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;

namespace testsupport {

ScratchDir::ScratchDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() /
                             ("qvtest-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a scratch directory");
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // Give write permission back so that read-only files inside can go.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

int64_t ReadAtBytes(void* user, uint64_t offset, void* buffer, size_t count) {
    const auto* bytes = static_cast<const Bytes*>(user);
    if (offset >= bytes->size()) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, bytes->size() - offset));
    std::memcpy(buffer, bytes->data() + offset, n);
    return static_cast<int64_t>(n);
}

Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

fs::path WritableCopy(const fs::path& file, const ScratchDir& dir) {
    fs::path copy = dir / file.filename().string();
    WriteFile(copy, ReadFile(file));
    return copy;
}

Bytes BytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes FromHex(const std::string& hex) {
    Bytes out;
    int nibble = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    return out;
}

namespace {

constexpr std::array<uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

uint32_t Rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

}  // namespace

std::string Sha256Hex(const Bytes& bytes) {
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    Bytes msg = bytes;
    uint64_t bits = static_cast<uint64_t>(bytes.size()) * 8;
    msg.push_back(0x80);
    while (msg.size() % 64 != 56) msg.push_back(0);
    for (int i = 7; i >= 0; --i) msg.push_back(static_cast<uint8_t>(bits >> (i * 8)));
    for (size_t off = 0; off < msg.size(); off += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(msg[off + 4 * i]) << 24 | uint32_t(msg[off + 4 * i + 1]) << 16 |
                   uint32_t(msg[off + 4 * i + 2]) << 8 | msg[off + 4 * i + 3];
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 = k + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                          kRound[i] + w[i];
            uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            k = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += k;
    }
    std::ostringstream out;
    static const char* digits = "0123456789abcdef";
    for (uint32_t v : h)
        for (int i = 7; i >= 0; --i) out << digits[(v >> (i * 4)) & 15];
    return out.str();
}

fs::path FixturesDir() {
    const char* dir = std::getenv("QV_FIXTURES");
    if (dir == nullptr) dir = QV_DEFAULT_FIXTURES_DIR;
    if (dir == nullptr || !fs::exists(fs::path(dir) / "manifest.json")) return {};
    return dir;
}

fs::path BinDir() {
    const char* dir = std::getenv("QV_BIN");
    return dir != nullptr ? fs::path(dir) : fs::path(QV_DEFAULT_BIN_DIR);
}

namespace {

// Just enough JSON for the manifest: objects, arrays, strings, integers.
struct Json {
    enum Kind { Null, Number, String, Array, Object } kind = Null;
    long long number = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> fields;
    const Json& operator[](const std::string& key) const {
        for (auto& [k, v] : fields)
            if (k == key) return v;
        static const Json none;
        return none;
    }
};

struct Parser {
    const std::string& s;
    size_t i = 0;
    void Skip() {
        while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
    }
    std::string ParseString() {
        std::string out;
        ++i;  // opening quote
        while (i < s.size() && s[i] != '"') {
            if (s[i] == '\\') {
                ++i;
                char c = s[i];
                if (c == 'n')
                    out += '\n';
                else if (c == 't')
                    out += '\t';
                else if (c == 'u') {
                    unsigned v = std::stoul(s.substr(i + 1, 4), nullptr, 16);
                    out += static_cast<char>(v);  // the manifest holds only single-byte escapes
                    i += 4;
                } else
                    out += c;
            } else {
                out += s[i];
            }
            ++i;
        }
        ++i;
        return out;
    }
    Json Parse() {
        Skip();
        Json j;
        if (s[i] == '{') {
            j.kind = Json::Object;
            ++i;
            for (;;) {
                Skip();
                if (s[i] == '}') {
                    ++i;
                    break;
                }
                std::string key = ParseString();
                Skip();
                ++i;  // colon
                j.fields.emplace_back(key, Parse());
                Skip();
                if (s[i] == ',') ++i;
            }
        } else if (s[i] == '[') {
            j.kind = Json::Array;
            ++i;
            for (;;) {
                Skip();
                if (s[i] == ']') {
                    ++i;
                    break;
                }
                j.items.push_back(Parse());
                Skip();
                if (s[i] == ',') ++i;
            }
        } else if (s[i] == '"') {
            j.kind = Json::String;
            j.text = ParseString();
        } else {
            size_t start = i;
            while (i < s.size() && (isalnum(static_cast<unsigned char>(s[i])) || s[i] == '-')) ++i;
            std::string word = s.substr(start, i - start);
            if (word != "null" && word != "true" && word != "false") {
                j.kind = Json::Number;
                j.number = std::stoll(word);
            }
        }
        return j;
    }
};

}  // namespace

std::vector<Fixture> LoadFixtureManifest() {
    fs::path dir = FixturesDir();
    if (dir.empty()) return {};
    Bytes raw = ReadFile(dir / "manifest.json");
    std::string text(raw.begin(), raw.end());
    Parser parser{text};
    Json root = parser.Parse();
    std::vector<Fixture> out;
    for (const Json& f : root.items) {
        Fixture fixture{f["file"].text, static_cast<int32_t>(f["archive_offset"].number), {}};
        for (const Json& m : f["members"].items) {
            fixture.members.push_back({m["name"].text, static_cast<uint8_t>(m["flags"].number),
                                       static_cast<uint32_t>(m["dos_datetime"].number),
                                       static_cast<int32_t>(m["original_size"].number),
                                       static_cast<int32_t>(m["packed_size"].number),
                                       static_cast<int>(m["blocks"].number), m["sha256"].text});
        }
        out.push_back(fixture);
    }
    return out;
}

Finished RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const fs::path& errorsFile, std::optional<rlim_t> fileLimit) {
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        bool changed = false;
        for (const std::string& change : env) changed = changed || nameOf(change) == nameOf(*e);
        if (!changed) environment.push_back(*e);
    }
    for (const std::string& change : env) {
        if (change.find('=') != std::string::npos) environment.push_back(change);
    }
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    Finished run;
    pid_t pid = fork();
    if (pid < 0) return run;
    if (pid == 0) {
        int err = open(errorsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (err < 0 || in < 0 || dup2(err, 2) < 0 || dup2(in, 0) < 0) _exit(126);
        if (fileLimit) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{*fileLimit, *fileLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    Bytes errors = ReadFile(errorsFile);
    run.errors.assign(errors.begin(), errors.end());
    return run;
}

uint32_t DosDateTimeOfFile(const fs::path& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    std::tm tm{};
    localtime_r(&st.st_mtime, &tm);
    return format::PackDosDateTime(
        {static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
         static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
         static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec)});
}

}  // namespace testsupport
