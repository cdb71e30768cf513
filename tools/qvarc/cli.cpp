// SPDX-License-Identifier: MIT
#include "tools/qvarc/cli.h"

#include <unistd.h>
#include "common/io.h"
#include "tools/qvarc/image.h"
#include "tools/qvarc/names.h"
#include "tools/qvarc/platform.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <new>

namespace qvarc {

namespace fs = std::filesystem;

namespace {

std::string gCommand;  // the command being run, for the pointer to its --help

// The option of the long name `name` or of a name it is the unique start of ("help" among
// them); nullptr with `ambiguous` set when it starts several.
const OptionSpec* FindLong(const std::string& name, const std::vector<OptionSpec>& specs,
                           bool& help, std::string& ambiguous) {
    static const OptionSpec HelpSpec{"help", 0, false};
    help = false;
    const OptionSpec* found = nullptr;
    size_t matches = 0;
    std::vector<const OptionSpec*> all;
    for (const OptionSpec& s : specs) all.push_back(&s);
    all.push_back(&HelpSpec);
    for (const OptionSpec* s : all) {
        const std::string longName = s->longName;
        if (longName == name) {
            help = s == &HelpSpec;
            return s;
        }
        if (!name.empty() && longName.compare(0, name.size(), name) == 0) {
            ambiguous += (matches == 0 ? "--" : ", --") + longName;
            found = s;
            ++matches;
        }
    }
    if (matches != 1) return nullptr;
    ambiguous.clear();
    help = found == &HelpSpec;
    return found;
}

bool OptionError(const std::string& message) {
    Error(message);
    std::cerr << "Try 'qvarc " << (gCommand.empty() ? "" : gCommand + " ") << "--help'.\n";
    return false;
}

}  // namespace

void SetCommandName(const std::string& command) {
    gCommand = command;
}

std::optional<ParsedArgs> ParseArgs(const std::vector<std::string>& args,
                                    const std::vector<OptionSpec>& specs) {
    ParsedArgs parsed;
    bool optionsDone = false;
    bool ownH = false;
    for (const OptionSpec& s : specs) ownH = ownH || s.shortName == 'h';
    auto take = [&parsed](const OptionSpec& spec, const std::string& value) {
        parsed.values[spec.longName] = value;
        parsed.all[spec.longName].push_back(value);
    };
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
        if (arg[1] == '-') {
            std::string name = arg.substr(2);
            std::string value;
            const size_t eq = name.find('=');
            const bool hasValue = eq != std::string::npos;
            if (hasValue) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
            }
            bool help = false;
            std::string ambiguous;
            const OptionSpec* spec = FindLong(name, specs, help, ambiguous);
            if (spec == nullptr && !ambiguous.empty()) {
                OptionError("option --" + name + " is ambiguous: " + ambiguous);
                return std::nullopt;
            }
            if (spec == nullptr) {
                OptionError("unknown option " + DisplayName(arg));
                return std::nullopt;
            }
            if (help) {
                parsed.help = true;
                continue;
            }
            if (spec->takesValue && !hasValue) {
                if (i + 1 >= args.size()) {
                    OptionError("option --" + std::string(spec->longName) + " needs a value");
                    return std::nullopt;
                }
                value = args[++i];
            } else if (!spec->takesValue && hasValue) {
                OptionError("option --" + std::string(spec->longName) + " takes no value");
                return std::nullopt;
            }
            take(*spec, value);
            continue;
        }
        // Short options, bundled as "-qLj"; one that takes a value takes the rest ("-dDIR") or
        // the next argument.
        for (size_t k = 1; k < arg.size(); ++k) {
            const char c = arg[k];
            if (c == 'h' && !ownH) {
                parsed.help = true;
                continue;
            }
            const OptionSpec* spec = nullptr;
            for (const OptionSpec& s : specs) {
                if (s.shortName != 0 && c == s.shortName) spec = &s;
            }
            if (spec == nullptr) {
                OptionError("unknown option -" + DisplayName(std::string(1, c)) +
                            (arg.size() > 2 ? " in " + DisplayName(arg) : ""));
                return std::nullopt;
            }
            if (!spec->takesValue) {
                take(*spec, "");
                continue;
            }
            std::string value = arg.substr(k + 1);
            if (value.empty()) {
                if (i + 1 >= args.size()) {
                    OptionError("option -" + std::string(1, c) + " needs a value");
                    return std::nullopt;
                }
                value = args[++i];
            }
            take(*spec, value);
            break;
        }
    }
    return parsed;
}

namespace {
thread_local bool errorsQuiet = false;
}  // namespace

void QuietErrors(bool quiet) {
    errorsQuiet = quiet;
}

void Error(const std::string& message) {
    NoteErrorMessage(message);
    if (errorsQuiet) return;
    std::cout.flush();
    // Control characters of names (a tab, ESC, CR) never reach the terminal raw: they are
    // written as list writes them, whichever message carries them.
    std::string shown;
    for (size_t start = 0; start <= message.size();) {
        size_t end = message.find('\n', start);
        if (end == std::string::npos) end = message.size();
        shown += DisplayName(std::string_view(message).substr(start, end - start));
        if (end < message.size()) shown += '\n';
        start = end + 1;
    }
    std::cerr << "qvarc: " << shown << '\n';
}

int UsageError(const std::string& command, const std::string& message) {
    Error(message);
    std::cerr << "Try 'qvarc " << command << " --help'.\n";
    return ExitUsage;
}

std::optional<int64_t> ParseOffset(const std::string& text) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const uint64_t base = hex ? 16 : 10;
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        uint64_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint64_t>(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            digit = static_cast<uint64_t>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            digit = static_cast<uint64_t>(c - 'A' + 10);
        else
            return std::nullopt;
        // No position beyond what a file offset holds (2^63 - 1), and no wrap on the way.
        if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    return static_cast<int64_t>(value);
}

ArchiveFile::~ArchiveFile() {
    qv_archive_close(archive_);
    if (fd_ >= 0) close(fd_);
}

qv_member ArchiveFile::Member(size_t index) const {
    qv_member m{};
    qv_archive_member(archive_, index, &m);
    return m;
}

qv_program_kind ProgramOf(const ArchiveFile& file, size_t index) {
    qv_program_kind kind = QV_PROGRAM_NONE;
    if (qv_member_program(file.Handle(), index, &kind) == QV_ERR_NO_MEMORY) throw std::bad_alloc();
    return kind;
}

std::string StartWarning(qv_program_kind front, qv_program_kind setup) {
    if (setup == QV_PROGRAM_NONE) return "the setup member is no program (it has no MZ header)";
    if (front == QV_PROGRAM_WIN64 && (setup == QV_PROGRAM_WIN16 || setup == QV_PROGRAM_DOS))
        return "64-bit Windows cannot start a 16-bit setup program";
    if (front == QV_PROGRAM_WIN16 && setup == QV_PROGRAM_WIN64)
        return "a 16-bit launcher runs on Windows 3.x, 9x and 32-bit Windows, which cannot "
               "start a 64-bit setup program";
    return "";
}

ArchiveFile::Sums ArchiveFile::Totals() const {
    Sums t;
    for (size_t i = 0; i < Count(); ++i) {
        const qv_member m = Member(i);
        t.original += m.original_size > 0 ? m.original_size : 0;
        t.packed += m.packed_size > 0 ? m.packed_size : 0;
    }
    return t;
}

std::string ArchiveFile::Problem() const {
    if (info_.scan_end == QV_SCAN_TERMINATOR) return {};
    return qv_scan_end_message(info_.scan_end) + std::string(" (byte ") +
           std::to_string(info_.stop_offset) + ")";
}

namespace {

// Bytes of standard input read ahead of its copy: enough for the signature at the offset (at
// 0 or at 8480 without one) and the first member headers behind it.
constexpr size_t SignatureLookAhead = 64 * 1024;
// The furthest --offset looked at ahead of the copy.
constexpr int64_t LargestProbedOffset = 16 * 1024 * 1024;

int ReadStandardInput(char* buffer, size_t count) {
    for (;;) {
        const auto n = read(0, buffer, static_cast<unsigned>(count));
        if (n >= 0 || errno != EINTR) return static_cast<int>(n);
    }
}

void NotAnArchive(const std::string& path, std::optional<int64_t> offset) {
    if (offset && *offset == QV_OFFSET_SEARCH) {
        Error(path +
              ": not an archive of this kind (no archive signature followed by a sound "
              "member header anywhere in it)");
        return;
    }
    std::string where = offset ? "at byte " + std::to_string(*offset)
                               : "at byte 0 or " + std::to_string(QV_INSTALLER_OFFSET);
    Error(DisplayName(path) + ": not an archive of this kind (no archive signature " + where + ")");
}

bool WriteAll(int fd, const char* bytes, size_t count) {
    const int error = qv::common::WriteAll(fd, bytes, count);
    if (error != 0) errno = error;
    return error == 0;
}

// Standard input as a descriptor that can be read anywhere: a copy of everything it brings,
// read once, in a temporary file removed when it is closed. Its first bytes are looked at before
// the rest is copied: a stream without a signature where `options` looks for one (at the offset,
// or at 0 and at 8480) is no archive, said at once (`notArchive`) without copying what follows.
// -1 with errno set, or with `notArchive`.
int SpooledStandardInput(const qv_open_options& options, bool& notArchive) {
#ifdef _WIN32
    _setmode(0, _O_BINARY);
#endif
    notArchive = false;
    // An offset far into the stream is not looked at ahead (that would hold all before it in
    // memory): the whole stream is copied and opened from the copy.
    const bool probe = options.offset < LargestProbedOffset;
    const size_t start = options.offset >= 0 && probe ? static_cast<size_t>(options.offset)
                                                      : size_t{QV_INSTALLER_OFFSET};
    std::vector<char> head(start + SignatureLookAhead);
    size_t held = 0;
    int got = 1;
    while (held < head.size() &&
           (got = ReadStandardInput(head.data() + held, head.size() - held)) > 0)
        held += static_cast<size_t>(got);
    if (got < 0) return -1;
    if (probe && (options.offset >= 0 || options.offset == QV_OFFSET_AUTO)) {
        qv_archive* archive = nullptr;
        const qv_error error = qv_open_memory(head.data(), held, &options, &archive);
        qv_archive_close(archive);
        if (error == QV_ERR_NO_MEMORY) throw std::bad_alloc();
        if (error == QV_ERR_NOT_ARCHIVE) {
            notArchive = true;
            return -1;
        }
    }
    const int spool = NewSpoolFile();
    if (spool < 0) return -1;
    bool ok = WriteAll(spool, head.data(), held);
    while (ok && got > 0) {
        got = ReadStandardInput(head.data(), head.size());
        ok = got >= 0 && WriteAll(spool, head.data(), static_cast<size_t>(got));
    }
    if (!ok) {
        const int why = errno;
        close(spool);
        errno = why;
        return -1;
    }
    return spool;
}

}  // namespace

qv_open_options OpenOptionsFor(std::optional<int64_t> offset, uint32_t codepage) {
    qv_open_options options;
    qv_open_options_init(&options);
    options.offset = offset ? *offset : QV_OFFSET_AUTO;
    if (codepage != 0 && codepage != CodePageAuto) options.codepage = codepage;
    return options;
}

qv_open_options OpenOptionsFor(const ParsedArgs& parsed) {
    std::optional<int64_t> offset;
    if (!OffsetOf(parsed, offset)) offset.reset();
    return OpenOptionsFor(offset, CodePageOf(parsed));
}

int OpenArchiveFile(const std::string& path, std::optional<int64_t> offset, uint32_t codepage,
                    ArchiveFile& file) {
    std::error_code ec;
    if (path != "-" && fs::is_directory(PathOf(path), ec)) {
        Error(DisplayName(path) + ": " + std::strerror(EISDIR));
        return ExitUsage;
    }
    qv_open_options options = OpenOptionsFor(offset, codepage);
    bool notArchive = false;
    if (const auto inImage = path == "-" ? std::nullopt : SplitImageName(path)) {
        // A file inside a disk image or an archive of another format, copied out once.
        std::string why;
        file.fd_ = SpoolImageFile(inImage->first, inImage->second, why);
        if (file.fd_ < 0) {
            Error(why);
            return ExitUsage;
        }
    } else {
        file.fd_ = path == "-" ? SpooledStandardInput(options, notArchive) : OpenForReading(path);
    }
    if (notArchive) {
        NotAnArchive(path, offset);
        return ExitBadData;
    }
    if (file.fd_ < 0) {
        Error((path == "-" ? std::string("standard input") : DisplayName(path)) + ": " +
              std::strerror(errno));
        return ExitUsage;
    }
    qv_error error = qv_open_fd(file.fd_, &options, &file.archive_);
    file.codepage_ = codepage == CodePageAuto ? DefaultCodePage : codepage;
    if (error == QV_OK && codepage == CodePageAuto) {
        // The names read once in 1252, their bytes guessed at as one text, then read again.
        std::vector<std::string> names;
        const size_t count = qv_archive_member_count(file.archive_);
        for (size_t i = 0; i < count; ++i) {
            qv_member m{};
            qv_archive_member(file.archive_, i, &m);
            names.emplace_back(m.name, m.name_size);
        }
        const std::optional<uint32_t> guess = GuessCodePage(names);
        file.codepage_ = guess ? *guess : DefaultCodePage;
        if (!errorsQuiet) std::cout.flush();
        if (!errorsQuiet)
            std::cerr << "qvarc: "
                      << (path == "-" ? std::string("standard input") : DisplayName(path))
                      << ": names read as " << CodePageName(file.codepage_)
                      << (guess ? " (guessed from them)"
                                : " (the names are too few or too plain to guess from)")
                      << '\n';
        if (file.codepage_ != DefaultCodePage) {
            qv_archive_info first{};
            qv_archive_get_info(file.archive_, &first);
            qv_archive_close(file.archive_);
            file.archive_ = nullptr;
            options.offset = static_cast<int64_t>(first.archive_offset);
            options.codepage = file.codepage_;
            error = qv_open_fd(file.fd_, &options, &file.archive_);
        }
    }
    if (error == QV_ERR_NOT_ARCHIVE) {
        NotAnArchive(path, offset);
        return ExitBadData;
    }
    if (error == QV_ERR_NO_MEMORY) throw std::bad_alloc();
    if (error != QV_OK) {
        Error(DisplayName(path) + ": " + qv_error_message(error));
        return ExitUsage;
    }
    qv_archive_get_info(file.archive_, &file.info_);
    return ExitOk;
}

bool CheckCodePage(const ParsedArgs& parsed) {
    if (!parsed.Has("codepage")) return true;
    const std::string text = parsed.Value("codepage");
    if (text == "auto") {
        if (CanGuessCodePage()) return true;
        Error("--codepage auto needs the charset detector (libuchardet), which this build lacks");
        return false;
    }
    uint32_t page = 0;
    if (qv_codepage_from_name(text.c_str(), &page) == QV_OK) return true;
    Error(
        "--codepage takes a code page number or name that this system converts (437, 866, "
        "cp866, IBM866, 1251, SHIFT_JIS, GBK, BIG5, ...) or auto, not '" +
        text + "'");
    return false;
}

uint32_t CodePageOf(const ParsedArgs& parsed) {
    if (!parsed.Has("codepage")) return DefaultCodePage;
    const std::string text = parsed.Value("codepage");
    if (text == "auto") return CodePageAuto;
    uint32_t page = DefaultCodePage;
    qv_codepage_from_name(text.c_str(), &page);
    return page;
}

std::string CodePageName(uint32_t codepage) {
    return codepage == 1252 ? "Windows-1252" : "code page " + std::to_string(codepage);
}

bool OffsetOf(const ParsedArgs& parsed, std::optional<int64_t>& offset) {
    offset.reset();
    if (!parsed.Has("offset")) return true;
    if (parsed.Value("offset") == "auto") {
        offset = QV_OFFSET_SEARCH;
        return true;
    }
    offset = ParseOffset(parsed.Value("offset"));
    if (offset) return true;
    Error("--offset takes a byte position (decimal, or hexadecimal after 0x) or auto, not '" +
          DisplayName(parsed.Value("offset")) + "'");
    return false;
}

int OpenArchiveFile(const std::string& path, const ParsedArgs& parsed, ArchiveFile& file) {
    std::optional<int64_t> offset;
    if (!OffsetOf(parsed, offset)) return ExitUsage;
    return OpenArchiveFile(path, offset, CodePageOf(parsed), file);
}

std::string HumanSize(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string RateAndTimeLeft(int64_t done, int64_t total,
                            std::chrono::steady_clock::time_point start) {
    std::string text =
        HumanSize(static_cast<uint64_t>(done)) + " of " + HumanSize(static_cast<uint64_t>(total));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds < 0.2 || done <= 0) return text;
    const double rate = static_cast<double>(done) / seconds;
    text += ", " + HumanSize(static_cast<uint64_t>(rate)) + "/s";
    const auto left = static_cast<long long>(static_cast<double>(total - done) / rate + 0.5);
    char eta[32];
    std::snprintf(eta, sizeof eta, ", %lld:%02lld left", left / 60, left % 60);
    return text + eta;
}

std::optional<unsigned> JobsOf(const ParsedArgs& parsed, const std::string& command) {
    unsigned jobs = ProcessorsAvailable();
    if (parsed.Has("jobs")) {
        const std::string text = parsed.Value("jobs");
        char* end = nullptr;
        const unsigned long n = std::strtoul(text.c_str(), &end, 10);
        if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || n < 1 ||
            n > MaxJobs) {
            UsageError(command, "--jobs takes a number from 1 to 256");
            return std::nullopt;
        }
        jobs = static_cast<unsigned>(n);
    }
    return std::min(jobs, MaxJobs);
}

std::optional<bool> ProgressWanted(const ParsedArgs& parsed) {
    const std::string when = parsed.Has("progress") ? parsed.Value("progress") : "auto";
    if (when == "auto") return IsTerminal(2);
    if (when == "always") return true;
    if (when == "never") return false;
    Error("--progress takes auto, always or never, not '" + DisplayName(when) + "'");
    return std::nullopt;
}

int StatusLine::Columns() {
    constexpr int UnknownWidth = 80;
    const int width = TerminalWidth(2);
    return (width > 1 ? width : UnknownWidth) - 1;
}

void StatusLine::Draw(const std::string& text) {
    if (!on_) return;
    const int width = Columns() + 1;
    const std::string shown = text.substr(0, static_cast<size_t>(width - 1));
    std::fputc('\r', stderr);
    std::fputs(shown.c_str(), stderr);
    std::fputs(EraseToLineEnd(width, shown.size()).c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
}

void StatusLine::Clear() {
    if (!drawn_) return;
    std::fputc('\r', stderr);
    std::fputs(EraseToLineEnd(Columns() + 1, 0).c_str(), stderr);
    std::fputc('\r', stderr);
    std::fflush(stderr);
    drawn_ = false;
}

Progress::Progress(int64_t total) : Progress(total, IsTerminal(2)) {}

Progress::Progress(int64_t total, bool on)
    : total_(total), line_(on && total > 0), start_(std::chrono::steady_clock::now()) {}

void Progress::Add(int64_t bytes) {
    done_ += bytes;
    if (!line_.On()) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_ < std::chrono::milliseconds(100) && done_ < total_) return;
    last_ = now;
    char share[16];
    std::snprintf(share, sizeof share, "%3d%%  ", static_cast<int>(done_ * 100 / total_));
    line_.Draw(share + RateAndTimeLeft(done_, total_, start_));
    drawn_ = true;
}

std::string FormatDosDateTime(uint32_t dateTime) {
    const qv_datetime t = qv_split_dos_datetime(dateTime);
    char text[48];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return text;
}

std::string BundledLauncher(const char* name) {
    const fs::path beside = PathOf(ProgramDir()) / name;
#ifdef QV_LAUNCHER_DIR
    // An installed qvarc: the launchers are data in their own folder, off the PATH.
    std::error_code missing;
    if (!fs::exists(beside, missing)) {
        const fs::path installed = PathOf(ProgramDir()) / QV_LAUNCHER_DIR / name;
        if (fs::exists(installed, missing)) return Utf8Of(installed.lexically_normal());
    }
#endif
    return Utf8Of(beside);
}

std::string LauncherPath(const std::string& given) {
    if (!given.empty()) return given;
    return BundledLauncher("qvlaunch-x86_64.exe");
}

std::string LauncherMissingMessage(const std::string& path) {
    return "the Windows launcher was not built: " + path +
           " is missing. Build it with the mingw-w64 cross compiler installed (Debian package "
           "g++-mingw-w64-x86-64) and QV_WINDOWS=ON, or name a launcher with --launcher FILE";
}

}  // namespace qvarc
