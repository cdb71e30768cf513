// SPDX-License-Identifier: MIT
// qvwrite: builds an archive, or an installer image, from files or from given block bytes.
//
//   qvwrite -o OUT [--installer[=STUB] | --installer [STUB]] [--level N] [--no-terminator]
//           [--stored | --compressed] [--date YYYY-MM-DDTHH:MM:SS] NAME=FILE ...
//           [--raw NAME:ORIGSIZE:HEXBLOCK[,HEXBLOCK...]] ...
//
// Members are written in the order given. --stored, --compressed and --date apply to the members
// named after them, so one archive can mix both forms. Without --date a file member takes its
// file's modification time (local time) and a raw member 0. --raw writes exactly the given
// blocks (hexadecimal, an empty block as nothing between commas), compressed unless --stored is
// in force. NAME is the stored name, as given, up to 255 bytes.
//
// Exit codes: 0 written, 1 usage, 2 an input file or the output could not be used.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvane/version.h"
#include "tools/writer/writer.h"

namespace {

constexpr int ExitOk = 0;
constexpr int ExitUsage = 1;
constexpr int ExitData = 2;

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct DataError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void PrintUsage(std::ostream& out) {
    out << "usage: qvwrite -o OUT [--installer[=STUB]] [--level 0-9] [--no-terminator]\n"
           "               [--stored | --compressed] [--date YYYY-MM-DDTHH:MM:SS]\n"
           "               NAME=FILE ... [--raw NAME:ORIGSIZE:HEXBLOCK[,HEXBLOCK...]] ...\n"
           "       qvwrite --version\n";
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw DataError("cannot open " + path + ": " + std::strerror(errno));
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (in.bad()) throw DataError("cannot read " + path);
    return data;
}

uint32_t ParseDate(const std::string& text) {
    int y, mo, d, h, mi, s;
    char tail;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) !=
        6)
        throw UsageError("bad date '" + text + "', expected YYYY-MM-DDTHH:MM:SS");
    try {
        return writer::DosDateTime(y, mo, d, h, mi, s);
    } catch (const std::invalid_argument&) {
        throw UsageError("date '" + text + "' lies outside the DOS range (" +
                         std::to_string(format::DosEpochYear) + ".." +
                         std::to_string(format::DosLastYear) + ")");
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

writer::Block ParseHex(const std::string& text) {
    writer::Block out;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '_') continue;  // allowed as visual separators
        const int v = HexDigit(c);
        if (v < 0) throw UsageError("bad hex digit '" + std::string(1, c) + "'");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) throw UsageError("odd number of hex digits in '" + text + "'");
    return out;
}

// NAME:ORIGSIZE:HEX,...; the name may itself hold colons, so the fields are taken from the right.
writer::Member ParseRaw(const std::string& spec) {
    const size_t hexColon = spec.rfind(':');
    const size_t sizeColon = hexColon == std::string::npos || hexColon == 0
                                 ? std::string::npos
                                 : spec.rfind(':', hexColon - 1);
    if (sizeColon == std::string::npos) throw UsageError("bad --raw '" + spec + "'");
    writer::Member m;
    m.name = spec.substr(0, sizeColon);
    const std::string sizeText = spec.substr(sizeColon + 1, hexColon - sizeColon - 1);
    char* end = nullptr;
    errno = 0;
    const long long size = std::strtoll(sizeText.c_str(), &end, 0);
    if (sizeText.empty() || *end != '\0' || errno != 0 || size < INT32_MIN || size > INT32_MAX)
        throw UsageError("bad original size '" + sizeText + "'");
    m.originalSize = static_cast<int32_t>(size);
    writer::Blocks blocks;
    const std::string hex = spec.substr(hexColon + 1);
    size_t start = 0;
    while (true) {
        const size_t comma = hex.find(',', start);
        blocks.push_back(ParseHex(hex.substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    m.blocks = std::move(blocks);
    return m;
}

int Run(int argc, char** argv) {
    std::string outPath;
    bool installer = false;
    std::optional<std::string> stubPath;
    bool terminator = true;
    bool stored = false;
    int level = writer::DefaultLevel;
    std::optional<uint32_t> date;
    std::vector<writer::Member> members;

    auto value = [&](int& i, const std::string& opt) -> std::string {
        if (i + 1 >= argc) throw UsageError(opt + " needs a value");
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            PrintUsage(std::cout);
            return ExitOk;
        } else if (arg == "-o") {
            outPath = value(i, arg);
        } else if (arg == "--installer") {
            installer = true;
            // A following word that is neither an option nor NAME=FILE is the stub.
            if (i + 1 < argc && argv[i + 1][0] != '-' && !std::strchr(argv[i + 1], '='))
                stubPath = argv[++i];
        } else if (arg.rfind("--installer=", 0) == 0) {
            installer = true;
            stubPath = arg.substr(std::strlen("--installer="));
        } else if (arg == "--no-terminator") {
            terminator = false;
        } else if (arg == "--stored") {
            stored = true;
        } else if (arg == "--compressed") {
            stored = false;
        } else if (arg == "--level") {
            const std::string v = value(i, arg);
            if (v.size() != 1 || v[0] < '0' || v[0] > '0' + writer::MaxLevel)
                throw UsageError("bad level '" + v + "'");
            level = v[0] - '0';
        } else if (arg == "--date") {
            date = ParseDate(value(i, arg));
        } else if (arg == "--raw") {
            writer::Member m = ParseRaw(value(i, arg));
            m.flags = stored ? 0 : writer::FlagCompressed;
            m.dateTime = date.value_or(0);
            members.push_back(std::move(m));
        } else if (!arg.empty() && arg[0] == '-') {
            throw UsageError("unknown option " + arg);
        } else {
            const size_t eq = arg.find('=');
            if (eq == std::string::npos || eq + 1 == arg.size())
                throw UsageError("expected NAME=FILE, got '" + arg + "'");
            writer::Member m;
            m.name = arg.substr(0, eq);
            const std::string file = arg.substr(eq + 1);
            m.data = ReadFile(file);
            m.flags = stored ? 0 : writer::FlagCompressed;
            m.level = level;
            if (date) {
                m.dateTime = *date;
            } else {
                struct stat st {};
                if (::stat(file.c_str(), &st) != 0) throw DataError("cannot stat " + file);
                m.dateTime = writer::DosDateTimeFromTime(st.st_mtime);
            }
            members.push_back(std::move(m));
        }
    }
    if (outPath.empty()) throw UsageError("no output file (-o OUT)");
    for (const writer::Member& m : members)
        if (m.name.size() > writer::MaxNameLength)
            throw UsageError("name over " + std::to_string(writer::MaxNameLength) +
                             " bytes: " + m.name.substr(0, 40) + "...");

    std::vector<uint8_t> image = writer::BuildArchive(members, terminator);
    if (installer) {
        const std::vector<uint8_t> stub = stubPath ? ReadFile(*stubPath) : std::vector<uint8_t>{};
        if (stub.size() > writer::InstallerPrefixSize)
            throw DataError("stub " + *stubPath + " is longer than " +
                            std::to_string(writer::InstallerPrefixSize) + " bytes");
        image = writer::BuildInstaller(image, stub);
    }
    std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
    if (!out) throw DataError("cannot create " + outPath + ": " + std::strerror(errno));
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) throw DataError("cannot write " + outPath);
    std::cout << outPath << ": " << members.size() << " member(s), " << image.size() << " bytes\n";
    return ExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "qvwrite " QUORVANE_VERSION_STRING "\n";
        return ExitOk;
    }
    try {
        return Run(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "qvwrite: " << e.what() << "\n";
        PrintUsage(std::cerr);
        return ExitUsage;
    } catch (const DataError& e) {
        std::cerr << "qvwrite: " << e.what() << "\n";
        return ExitData;
    } catch (const std::exception& e) {
        std::cerr << "qvwrite: " << e.what() << "\n";
        return ExitData;
    }
}
