// SPDX-License-Identifier: MIT
#include "support/wine_run.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace winerun {

namespace {

std::string Variable(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

std::string Setting(const char* configFile, const char* name) {
    static std::mutex mutex;
    static std::set<std::string> loaded;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (loaded.insert(configFile).second) {
            std::ifstream config(configFile);
            for (std::string line; std::getline(config, line);) {
                size_t equals = line.find('=');
                if (equals == std::string::npos) continue;
                setenv(line.substr(0, equals).c_str(), line.substr(equals + 1).c_str(), 0);
            }
        }
    }
    return Variable(name);
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string WindowsPath(const fs::path& path) {
    std::string text = "Z:" + fs::absolute(path).lexically_normal().string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

std::string AnsiOf(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(utf8[i]);
        if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            out.push_back(static_cast<char>((c & 0x03) << 6 | (utf8[++i] & 0x3F)));
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

fs::path WindowsDir() {
    return fs::path(Variable("WINEPREFIX")) / "drive_c" / "windows";
}

fs::path InWindowsDir(const std::string& name) {
    for (const auto& entry : fs::directory_iterator(WindowsDir())) {
        if (Upper(entry.path().filename().string()) == Upper(name)) return entry.path();
    }
    return WindowsDir() / name;
}

void CleanWindowsDir() {
    for (const char* name : {"_qvsetup.exe", "$qvsetup.tmp", "qvrecord.txt", "qvrecord.new"}) {
        for (;;) {
            fs::path path = InWindowsDir(name);
            if (!fs::exists(path) && !fs::is_symlink(path)) break;
            fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
            fs::remove(path);
        }
    }
}

std::ostream& operator<<(std::ostream& out, const Box& box) {
    return out << '"' << box.caption << "\" / \"" << box.text << '"';
}

namespace {

// The sh command of a watched run.
std::string CommandOf(const Watched& how) {
    std::string inner;
    for (const std::string& variable : how.environment) {
        size_t equals = variable.find('=');
        inner += variable.substr(0, equals) + "=" + Quoted(variable.substr(equals + 1)) + " ";
    }
    inner += Quoted(Variable("QV_WINE")) + " " + Quoted(how.watcher.string());
    for (const std::string& option : how.options) inner += " " + Quoted(option);
    inner += " " + std::to_string(how.seconds) + " " + Quoted(WindowsPath(how.program));
    for (const std::string& argument : how.arguments) inner += " " + Quoted(argument);
    inner += "; " + Quoted(Variable("QV_WINESERVER")) + " -w";
    return "timeout -k 10 120 " + Quoted(Variable("QV_XVFB_RUN")) +
           " -a -s '-screen 0 800x600x24' sh -c " + Quoted(inner) + " 2>&1";
}

// Reads what the watcher said into `run`; true when the watcher ran at all.
bool ReadWatcherLines(WineRun& run, const std::function<void(const std::string& line)>& otherLine) {
    bool watched = false;
    std::stringstream stream(run.output);
    for (std::string text; std::getline(stream, text);) {
        if (!text.empty() && text.back() == '\r') text.pop_back();  // a Windows line end
        if (text.rfind("box ", 0) == 0) {
            size_t bar = text.find('|');
            run.boxes.push_back({text.substr(4, bar - 4), text.substr(bar + 1)});
            watched = true;
        } else if (text.rfind("exit ", 0) == 0) {
            run.exitCode = std::stoi(text.substr(5));
            run.exitCodes.push_back(run.exitCode);
            watched = true;
        } else if (text == "timeout" || text.rfind("cannot ", 0) == 0) {
            watched = true;
        } else if (otherLine) {
            otherLine(text);
        }
    }
    return watched;
}

}  // namespace

WineRun RunUnderWine(const Watched& how,
                     const std::function<void(const std::string& line)>& otherLine) {
    const std::string command = CommandOf(how);
    WineRun run;
    for (int attempt = 0; attempt < 3; ++attempt) {
        run = WineRun{};
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return run;
        char line[4096];
        while (fgets(line, sizeof line, pipe) != nullptr) run.output += line;
        pclose(pipe);
        if (ReadWatcherLines(run, {})) break;
    }
    if (otherLine) {
        WineRun again;
        again.output = run.output;
        ReadWatcherLines(again, otherLine);
    }
    return run;
}

const uint32_t SetupDateTime = writer::DosDateTime(1997, 6, 15, 14, 30, 58);

writer::Member SetupMember(const testsupport::Bytes& data, bool compressed) {
    writer::Member member;
    member.name = "DISK1\\_QVSETUP.EXE";
    member.dateTime = SetupDateTime;
    member.flags = compressed ? writer::FlagCompressed : 0;
    member.data = data;
    return member;
}

writer::Member OtherMember() {
    writer::Member member;
    member.name = "README.TXT";
    member.dateTime = writer::DosDateTime(1996, 1, 2, 3, 4, 6);
    member.data = testsupport::BytesOf("Read me first.\r\n");
    return member;
}

const testsupport::FixtureMember* FixtureSetupMember(const testsupport::Fixture& fixture) {
    for (const auto& member : fixture.members) {
        std::string part = member.name.substr(member.name.rfind('\\') + 1);
        if (Upper(part) == "_QVSETUP.EXE") return &member;
    }
    return nullptr;
}

}  // namespace winerun
