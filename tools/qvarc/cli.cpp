#include "tools/qvarc/cli.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

namespace qvarc {

namespace fs = std::filesystem;

std::optional<ParsedArgs> ParseArgs(const std::vector<std::string>& args,
                                    const std::vector<OptionSpec>& specs) {
    ParsedArgs parsed;
    bool optionsDone = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsDone || arg.size() < 2 || arg[0] != '-') {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsDone = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
            continue;
        }
        const OptionSpec* spec = nullptr;
        std::string value;
        bool hasValue = false;
        if (arg[1] == '-') {
            std::string name = arg.substr(2);
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                hasValue = true;
            }
            for (const OptionSpec& s : specs) {
                if (name == s.longName) spec = &s;
            }
        } else {
            for (const OptionSpec& s : specs) {
                if (s.shortName != 0 && arg[1] == s.shortName) spec = &s;
            }
            if (spec != nullptr && arg.size() > 2) {
                if (!spec->takesValue) spec = nullptr;  // no bundling of flags
                value = arg.substr(2);
                hasValue = true;
            }
        }
        if (spec == nullptr) {
            Error("unknown option " + arg);
            return std::nullopt;
        }
        if (spec->takesValue && !hasValue) {
            if (i + 1 >= args.size()) {
                Error("option " + arg + " needs a value");
                return std::nullopt;
            }
            value = args[++i];
        } else if (!spec->takesValue && hasValue) {
            Error("option --" + std::string(spec->longName) + " takes no value");
            return std::nullopt;
        }
        parsed.values[spec->longName] = value;
    }
    return parsed;
}

void Error(const std::string& message) {
    std::cout.flush();
    std::cerr << "qvarc: " << message << '\n';
}

int UsageError(const std::string& command, const std::string& message) {
    Error(message);
    std::cerr << "Try 'qvarc " << command << " --help'.\n";
    return ExitUsage;
}

std::optional<int64_t> ParseOffset(const std::string& text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 0x7FFFFFFF) return std::nullopt;
    return value;
}

int OpenArchiveFile(const std::string& path, const ParsedArgs& parsed, InputFile& file,
                    Scan& scan) {
    std::optional<int64_t> offset;
    if (parsed.Has("offset")) {
        offset = ParseOffset(parsed.Value("offset"));
        if (!offset) {
            Error("--offset takes a byte position from 0 to 2147483647, not '" +
                  parsed.Value("offset") + "'");
            return ExitUsage;
        }
    }
    std::string error;
    if (!file.Open(path, error)) {
        Error(path + ": " + error);
        return ExitUsage;
    }
    std::optional<Scan> found = FindArchive(file, offset);
    if (!found) {
        std::string where = offset ? "at byte " + std::to_string(*offset)
                                   : "at byte 0 or " + std::to_string(InstallerArchiveOffset);
        Error(path + ": not an archive of this kind (no archive signature " + where + ")");
        return ExitBadData;
    }
    scan = std::move(*found);
    return ExitOk;
}

std::string ProgramDir() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return ".";
    return self.parent_path().string();
}

std::string LauncherPath(const std::string& given) {
    if (!given.empty()) return given;
    return (fs::path(ProgramDir()) / "qvlaunch-x86_64.exe").string();
}

std::string LauncherMissingMessage(const std::string& path) {
    return "the Windows launcher was not built: " + path +
           " is missing. Build it with the mingw-w64 cross compiler installed (Debian package "
           "g++-mingw-w64-x86-64) and QV_WINDOWS=ON, or name a launcher with --launcher FILE";
}

}  // namespace qvarc
