// SPDX-License-Identifier: MIT
// Runs the built qvarc and captures what it says.
#ifndef QV_TESTS_QVARC_QVARC_RUN_H
#define QV_TESTS_QVARC_QVARC_RUN_H

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tools/writer/writer.h"

namespace qvarctest {

struct Result {
    int status = -1;  // exit status; -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs qvarc from QV_BIN with `args` in the folder `cwd`, standard input closed.
Result Qvarc(const std::vector<std::string>& args, const std::filesystem::path& cwd);
// The same with standard output sent to `stdoutPath` ("/dev/full", say), or closed when it is
// empty; `out` then stays empty.
Result QvarcStdoutTo(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                     const std::string& stdoutPath);
// The same with the qvarc executable at `program`.
Result QvarcAt(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& cwd);
// The same on a pseudo-terminal: standard output and error both go to the terminal, whose
// text comes back in `out`.
// `typed` is what the user types on it; `columns` its width (0: as the system makes it).
Result QvarcOnTerminal(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                       const std::string& typed = "", unsigned short columns = 0);
// The same with standard input a pipe that brings `input`, output captured.
Result QvarcWithInput(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                      const std::string& input);

// Splits text into lines, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// A member for raw archives: the given bytes, stored or compressed by the writer.
writer::Member MakeMember(const std::string& name, const std::vector<uint8_t>& data,
                          bool compressed = true, uint32_t dateTime = 0x21A26000);

// One member of `qvarc list --json`.
struct JsonMember {
    std::string name;  // UTF-8, escapes undone
    long long originalSize = 0, packedSize = 0, flags = 0, dosDateTime = 0, offset = 0;
    std::string method, dateTime;
    bool launcherStarts = false;
    std::string program;                         // the setup member's kind of program
    std::map<std::string, std::string> digests;  // by algorithm, from list --hash
};
// Parses the output of `qvarc list --json` for one archive: an object whose "members" (its last
// field) is an array of flat objects. Throws on anything else,
// so a test sees output that is no JSON.
std::vector<JsonMember> ParseJsonListing(const std::string& text);

// Every regular file under `root`, relative to it, sorted.
std::vector<std::string> FilesUnder(const std::filesystem::path& root);

}  // namespace qvarctest

#endif
