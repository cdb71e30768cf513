// SPDX-License-Identifier: MIT
// What list, info, test and scan print for many FILEs: text, one JSON document (an object for
// one FILE, an array of objects for several, in the order given), or JSON lines (an object per
// line). A FILE that gives no report of its own (it cannot be read, it holds no archive) is an
// object with "file" and "error" in its place.
#ifndef QV_TOOLS_QVARC_REPORT_H
#define QV_TOOLS_QVARC_REPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/qvarc/cli.h"

namespace qvarc {

enum class JsonMode { None, Document, Lines };
// --json or --json-lines; a message and false when both are given.
bool CheckJsonMode(const ParsedArgs& parsed, const std::string& command, JsonMode& mode);

// One JSON object, built field by field in order.
class JsonObject {
  public:
    JsonObject& Raw(const char* key, const std::string& json);  // a value already in JSON
    JsonObject& Text(const char* key, std::string_view utf8);
    JsonObject& Number(const char* key, int64_t value);
    JsonObject& Unsigned(const char* key, uint64_t value);
    JsonObject& Bool(const char* key, bool value);
    JsonObject& Null(const char* key);
    bool Empty() const { return text_.empty(); }
    std::string Str() const { return "{" + text_ + "}"; }

  private:
    std::string text_;
};
// A JSON array of values already in JSON, each on a line of its own when `lines`.
std::string JsonArray(const std::vector<std::string>& values, bool lines = false);

// The error object of a FILE: {"file": ..., "error": message}. A message that starts with the
// FILE's name and ": " loses them.
std::string JsonError(const std::string& path, const std::string& message);

// The last message Error() printed (without "qvarc: "), and the call that forgets it.
std::string LastErrorMessage();
void ForgetLastError();

// Runs `one` on every FILE of `parsed.positional` and prints its report: in text what `one`
// printed itself (after a heading "FILE:" for each when `headings` and there are several), in
// JSON the object `one` left in `json`, else an error object with the message it gave. The
// status is the worst of theirs. "-" (standard input) may be given once.
int ForEachFile(const ParsedArgs& parsed, const std::string& command, JsonMode mode, bool headings,
                const std::function<int(const std::string& path, std::string& json)>& one);
// Prints a finished list of JSON objects (one per FILE) as `mode` asks.
void PrintJsonReports(const std::vector<std::string>& objects, JsonMode mode);

}  // namespace qvarc

#endif  // QV_TOOLS_QVARC_REPORT_H
