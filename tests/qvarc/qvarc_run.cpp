// SPDX-License-Identifier: MIT
#include "qvarc/qvarc_run.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace qvarctest {

namespace {

std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

int StatusOf(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Program() {
    return (testsupport::BinDir() / "qvarc").string();
}

}  // namespace

Result Qvarc(const std::vector<std::string>& args, const fs::path& cwd) {
    return QvarcAt(Program(), args, cwd);
}

namespace {

// Runs `program` with standard input closed, standard error captured and standard output
// captured (stdoutPath null), sent to stdoutPath, or closed (stdoutPath empty).
Result Run(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
           const std::string* stdoutPath) {
    testsupport::ScratchDir capture;
    fs::path outPath = capture / "out";
    fs::path errPath = capture / "err";
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        const char* outTarget = stdoutPath == nullptr ? outPath.c_str() : stdoutPath->c_str();
        int out = stdoutPath != nullptr && stdoutPath->empty()
                      ? -2
                      : open(outTarget, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out == -1 || err < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        dup2(in, 0);
        if (out >= 0) {
            dup2(out, 1);
        } else {
            close(1);
        }
        dup2(err, 2);
        std::vector<char*> argv = Argv(program, args);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    Result result;
    result.status = StatusOf(pid);
    auto out = stdoutPath == nullptr ? testsupport::ReadFile(outPath) : testsupport::Bytes{};
    auto err = testsupport::ReadFile(errPath);
    result.out.assign(out.begin(), out.end());
    result.err.assign(err.begin(), err.end());
    return result;
}

}  // namespace

Result QvarcAt(const fs::path& programPath, const std::vector<std::string>& args,
               const fs::path& cwd) {
    return Run(programPath.string(), args, cwd, nullptr);
}

Result QvarcStdoutTo(const std::vector<std::string>& args, const fs::path& cwd,
                     const std::string& stdoutPath) {
    return Run(Program(), args, cwd, &stdoutPath);
}

Result QvarcWithInput(const std::vector<std::string>& args, const fs::path& cwd,
                      const std::string& input) {
    testsupport::ScratchDir capture;
    fs::path outPath = capture / "out";
    fs::path errPath = capture / "err";
    int pipeFds[2];
    if (pipe(pipeFds) != 0) throw std::runtime_error("pipe");
    std::string program = Program();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        dup2(pipeFds[0], 0);
        close(pipeFds[0]);
        close(pipeFds[1]);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv = Argv(program, args);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(pipeFds[0]);
    for (size_t put = 0; put < input.size();) {
        ssize_t n = write(pipeFds[1], input.data() + put, input.size() - put);
        if (n <= 0) break;
        put += static_cast<size_t>(n);
    }
    close(pipeFds[1]);
    Result result;
    result.status = StatusOf(pid);
    auto out = testsupport::ReadFile(outPath);
    auto err = testsupport::ReadFile(errPath);
    result.out.assign(out.begin(), out.end());
    result.err.assign(err.begin(), err.end());
    return result;
}

Result QvarcOnTerminal(const std::vector<std::string>& args, const fs::path& cwd,
                       const std::string& typed, unsigned short columns) {
    std::string program = Program();
    int master = -1;
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = columns;
    pid_t pid = forkpty(&master, nullptr, nullptr, columns != 0 ? &size : nullptr);
    if (pid < 0) throw std::runtime_error("forkpty");
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<char*> argv = Argv(program, args);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    if (!typed.empty() && write(master, typed.data(), typed.size()) < 0) {
        // the child sees no answers and keeps every file
    }
    Result result;
    result.out = ReadAll(master);  // ends with EIO once the child has gone
    close(master);
    result.status = StatusOf(pid);
    return result;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

writer::Member MakeMember(const std::string& name, const std::vector<uint8_t>& data,
                          bool compressed, uint32_t dateTime) {
    writer::Member m;
    m.name = name;
    m.flags = compressed ? writer::FlagCompressed : 0;
    m.dateTime = dateTime;
    m.data = data;
    return m;
}

std::vector<std::string> FilesUnder(const fs::path& root) {
    std::vector<std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        if (it->is_regular_file() || it->is_symlink()) {
            files.push_back(fs::relative(it->path(), root).string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

namespace {

struct JsonReader {
    const std::string& s;
    size_t i = 0;

    [[noreturn]] void Fail(const char* what) {
        throw std::runtime_error(std::string("bad JSON: ") + what + " at " + std::to_string(i));
    }
    void Skip() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
    }
    void Expect(char c) {
        Skip();
        if (i >= s.size() || s[i] != c) Fail("unexpected character");
        ++i;
    }
    bool Peek(char c) {
        Skip();
        return i < s.size() && s[i] == c;
    }
    static void AppendUtf8(std::string& out, unsigned c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    std::string String() {
        Expect('"');
        std::string out;
        for (;;) {
            if (i >= s.size()) Fail("unterminated string");
            char c = s[i++];
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) Fail("raw control character");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i >= s.size()) Fail("cut escape");
            char e = s[i++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    if (i + 4 > s.size()) Fail("cut escape");
                    AppendUtf8(out, static_cast<unsigned>(std::stoul(s.substr(i, 4), nullptr, 16)));
                    i += 4;
                    break;
                }
                default:
                    Fail("unknown escape");
            }
        }
    }
    long long Number() {
        Skip();
        size_t start = i;
        if (i < s.size() && s[i] == '-') ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start) Fail("number expected");
        return std::stoll(s.substr(start, i - start));
    }
};

}  // namespace

std::vector<JsonMember> ParseJsonListing(const std::string& text) {
    JsonReader r{text};
    std::vector<JsonMember> members;
    // The archive's fields, then "members".
    r.Expect('{');
    for (;;) {
        std::string key = r.String();
        r.Expect(':');
        if (key == "members") break;
        r.Skip();
        if (r.Peek('"')) {
            r.String();
        } else if (r.Peek('n') || r.Peek('t') || r.Peek('f')) {
            while (r.i < r.s.size() && std::isalpha(static_cast<unsigned char>(r.s[r.i]))) ++r.i;
        } else {
            r.Number();
        }
        r.Expect(',');
    }
    r.Expect('[');
    if (r.Peek(']')) {
        ++r.i;
    } else {
        for (;;) {
            JsonMember m;
            r.Expect('{');
            for (;;) {
                std::string key = r.String();
                r.Expect(':');
                if (key == "name")
                    m.name = r.String();
                else if (key == "method")
                    m.method = r.String();
                else if (key == "datetime")
                    m.dateTime = r.String();
                else if (key == "program")
                    m.program = r.String();
                else if (key == "sha256" || key == "sha1" || key == "md5" || key == "crc32")
                    m.digests[key] = r.String();
                else if (key == "original_size")
                    m.originalSize = r.Number();
                else if (key == "packed_size")
                    m.packedSize = r.Number();
                else if (key == "flags")
                    m.flags = r.Number();
                else if (key == "dos_datetime")
                    m.dosDateTime = r.Number();
                else if (key == "offset")
                    m.offset = r.Number();
                else if (key == "launcher_starts") {
                    r.Skip();
                    m.launcherStarts = r.s.compare(r.i, 4, "true") == 0;
                    r.i += m.launcherStarts ? 4 : 5;
                } else
                    r.Fail("unknown key");
                if (r.Peek(',')) {
                    ++r.i;
                    continue;
                }
                r.Expect('}');
                break;
            }
            members.push_back(m);
            if (r.Peek(',')) {
                ++r.i;
                continue;
            }
            r.Expect(']');
            break;
        }
    }
    r.Expect('}');
    r.Skip();
    if (r.i != text.size()) r.Fail("text behind the object");
    return members;
}

}  // namespace qvarctest
