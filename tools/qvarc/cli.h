// SPDX-License-Identifier: MIT
// Shared pieces of the qvarc commands: exit codes, option parsing, messages and the open archive.
#ifndef QV_TOOLS_QVARC_CLI_H
#define QV_TOOLS_QVARC_CLI_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/quorvane.h"

namespace qvarc {

constexpr int ExitOk = 0;       // every member sound, every step done
constexpr int ExitUsage = 1;    // a wrong call, or a file that cannot be read or written
constexpr int ExitBadData = 2;  // not an archive, or a damaged or refused member

// The code page without --codepage, and the stand-in for --codepage auto.
constexpr uint32_t DefaultCodePage = 1252;
constexpr uint32_t CodePageAuto = 0xFFFFFFFFu;

struct OptionSpec {
    const char* longName;  // without the leading "--"
    char shortName;        // 0: none
    bool takesValue;
};

struct ParsedArgs {
    std::map<std::string, std::string> values;  // options given, by long name ("" for flags)
    std::map<std::string, std::vector<std::string>> all;  // every value of each, in order
    std::vector<std::string> positional;
    bool help = false;

    std::vector<std::string> Values(const std::string& name) const {
        auto it = all.find(name);
        return it == all.end() ? std::vector<std::string>() : it->second;
    }
    bool Has(const std::string& name) const { return values.count(name) != 0; }
    std::string Value(const std::string& name) const {
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    }
};

// The command being run ("list", ...), for the pointer to its --help in option errors.
void SetCommandName(const std::string& command);

// Parses the arguments of one command: "--name value", "--name=value" and unique starts of long
// names ("--coll"), "-x value", "-xvalue" and bundled flags ("-qLj", "-qdDIR"), and "--" before
// arguments that start with "-". On a wrong option prints a message with a pointer to the
// command's --help and returns nothing.
std::optional<ParsedArgs> ParseArgs(const std::vector<std::string>& args,
                                    const std::vector<OptionSpec>& specs);

// "qvarc: " followed by the message, on standard error; the message is kept for a JSON report's
// error object (report.h).
void Error(const std::string& message);
void NoteErrorMessage(const std::string& message);
// On this thread, Error() only keeps the message (for a report that says it in its own place).
void QuietErrors(bool quiet);
// A usage error of `command`: the message and a hint to --help. Returns ExitUsage.
int UsageError(const std::string& command, const std::string& message);

// Parses a byte offset for --offset (and other counts): a whole number, decimal or hexadecimal
// after "0x", from 0 to 2^63 - 1; nothing for anything else.
std::optional<int64_t> ParseOffset(const std::string& text);

// The folder of the running qvarc executable.
std::string ProgramDir();
// One of the launchers that come with qvarc: NAME beside qvarc (a build tree, a Windows or
// unpacked tree), else in the installed launcher folder (lib/quorvane beside the program folder)
// when it is there.
std::string BundledLauncher(const char* name);
// The Windows launcher: `given` when not empty, else the bundled qvlaunch-x86_64.exe.
std::string LauncherPath(const std::string& given);
// The message for a missing Windows launcher.
std::string LauncherMissingMessage(const std::string& path);

// An archive opened through the library on a descriptor of qvarc's own.
class ArchiveFile {
  public:
    ArchiveFile() = default;
    ~ArchiveFile();
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    qv_archive* Handle() const { return archive_; }
    int Descriptor() const { return fd_; }
    const qv_archive_info& Info() const { return info_; }
    size_t Count() const { return info_.member_count; }
    qv_member Member(size_t index) const;
    // The library's word on the last failure, for messages.
    std::string Detail() const { return qv_archive_error_detail(archive_); }

    // True when the scan over the headers reached the terminator.
    bool Complete() const { return info_.scan_end == QV_SCAN_TERMINATOR; }
    // What is wrong with the archive as a whole; empty when it is whole.
    std::string Problem() const;
    // The members' original and packed sizes added up (a negative size counts as 0).
    struct Sums {
        int64_t original = 0, packed = 0;
    };
    Sums Totals() const;
    // The code page its names were read in (the guessed one for --codepage auto).
    uint32_t CodePage() const { return codepage_; }

  private:
    friend int OpenArchiveFile(const std::string&, std::optional<int64_t>, uint32_t, ArchiveFile&);
    int fd_ = -1;
    qv_archive* archive_ = nullptr;
    qv_archive_info info_{};
    uint32_t codepage_ = DefaultCodePage;
};

// The kind of program member `index` holds (qv_member_program).
qv_program_kind ProgramOf(const ArchiveFile& file, size_t index);

// Why a front of kind `front` cannot start a setup program of kind `setup` on the systems that
// front runs on; "" when it can.
std::string StartWarning(qv_program_kind front, qv_program_kind setup);

// A member's stored name bytes.
inline std::string_view StoredName(const qv_member& m) {
    return {m.name, m.name_size};
}
// A member's name in UTF-8, through the archive's code page.
inline std::string_view Utf8Name(const qv_member& m) {
    return {m.name_utf8, m.name_utf8_size};
}

// Checks --codepage: a message and false when its value is no code page number or name this
// system converts (qv_codepage_from_name), nor "auto" where the detector is built in.
bool CheckCodePage(const ParsedArgs& parsed);
// The code page of the stored names: --codepage (checked), CodePageAuto, or the default.
uint32_t CodePageOf(const ParsedArgs& parsed);
// "Windows-1252" or "code page 866", for messages.
std::string CodePageName(uint32_t codepage);
// True when --codepage auto can guess (the build has libuchardet).
bool CanGuessCodePage();
// The one code page that the stored names, taken together, are written in, as the charset
// detector judges them; nothing when it cannot decide (names too few, too short or all ASCII).
std::optional<uint32_t> GuessCodePage(const std::vector<std::string>& storedNames);

// --offset: nothing when not given, QV_OFFSET_SEARCH for "auto", else the position; a message
// and false when it is none of these.
bool OffsetOf(const ParsedArgs& parsed, std::optional<int64_t>& offset);

// The library's open options for an --offset and a --codepage as OffsetOf and CodePageOf give
// them (a guessed code page opens as the default; the guess comes after).
qv_open_options OpenOptionsFor(std::optional<int64_t> offset, uint32_t codepage);
// The same from the command line's options (an --offset already checked).
qv_open_options OpenOptionsFor(const ParsedArgs& parsed);

// Opens `path` and indexes its archive, found at `offset` when given (QV_OFFSET_SEARCH: anywhere),
// else at 0 or 8480. On
// failure prints why and returns the exit code (ExitUsage when the file cannot be read,
// ExitBadData when it holds no archive); ExitOk otherwise.
// "-" is standard input. `codepage` 0: the default; CodePageAuto: guessed from the names, said on
// standard error.
int OpenArchiveFile(const std::string& path, std::optional<int64_t> offset, uint32_t codepage,
                    ArchiveFile& file);
// The same with the offset of --offset, when given.
int OpenArchiveFile(const std::string& path, const ParsedArgs& parsed, ArchiveFile& file);

// A DOS packed date and time as "YYYY-MM-DD HH:MM:SS", the fields as stored.
std::string FormatDosDateTime(uint32_t dateTime);

// A byte count for people: "512 B", "1.5 KiB", "12.3 MiB", "2.0 GiB".
std::string HumanSize(uint64_t bytes);
// "X of Y, R/s, M:SS left" for a progress line, from the bytes done of `total` since `start`.
std::string RateAndTimeLeft(int64_t done, int64_t total,
                            std::chrono::steady_clock::time_point start);

// Whether a command draws its progress line, by --progress: auto (the default: when standard
// error is a terminal), always or never. A wrong value is said, and gives nothing.
std::optional<bool> ProgressWanted(const ParsedArgs& parsed);

// The most threads a command runs on (-j / --jobs takes 1 to this).
constexpr unsigned MaxJobs = 256;
// The threads `command` runs on by --jobs: the processors available unless given (at most
// MaxJobs). A wrong value is said, and gives nothing.
std::optional<unsigned> JobsOf(const ParsedArgs& parsed, const std::string& command);

// One line on standard error redrawn in place: cut to the terminal's width less one, so that it
// never wraps, and erased to its end, so that nothing of a longer earlier text stays behind.
class StatusLine {
  public:
    explicit StatusLine(bool on) : on_(on) {}
    ~StatusLine() { Clear(); }
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;
    bool On() const { return on_; }
    // The columns a text may take: the terminal's width (80 when it does not say) less one.
    static int Columns();
    void Draw(const std::string& text);
    void Clear();

  private:
    bool on_;
    bool drawn_ = false;
};

// A progress line while bytes of `total` are worked through, when `on` (by default: standard
// error is a terminal): the share done, the bytes, the rate and the time left.
class Progress {
  public:
    explicit Progress(int64_t total);
    Progress(int64_t total, bool on);
    void Add(int64_t bytes);
    void Clear() { line_.Clear(); }

  private:
    int64_t total_, done_ = 0;
    StatusLine line_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_, last_;
};

int RunList(const std::vector<std::string>& args);
int RunTest(const std::vector<std::string>& args);
int RunExtract(const std::vector<std::string>& args);
int RunPack(const std::vector<std::string>& args);
int RunRefront(const std::vector<std::string>& args);
int RunMount(const std::vector<std::string>& args);
int RunInfo(const std::vector<std::string>& args);
int RunScan(const std::vector<std::string>& args);

// The worse of two exit statuses.
inline int Worse(int a, int b) {
    return a > b ? a : b;
}

}  // namespace qvarc

#endif  // QV_TOOLS_QVARC_CLI_H
