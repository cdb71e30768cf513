// SPDX-License-Identifier: MIT
// Which members a command takes: glob patterns against the stored paths (or the launcher's own
// name rule), excludes, and the patterns that selected nothing.
#ifndef QV_TOOLS_QVARC_PATTERNS_H
#define QV_TOOLS_QVARC_PATTERNS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qvarc {

// Folds a UTF-8 text to upper case, every character as far as the system's case mapping goes,
// for telling which names a file system that ignores case takes for one; "/" becomes "\".
std::u32string FoldForMatch(std::string_view utf8);

// Folds text for patterns as the system folds names, letter by letter and one to one: a letter
// and its upper case are one only when the lower case of that upper case is the letter again.
// For the letters of Windows-1252 that is the launcher's own folding; the letters of the other
// code pages pair as their capitals and small letters do. A letter whose upper case belongs to
// another (U+017F long s and "S", U+0131 dotless i and "I", U+00B5 micro sign and the Greek mu)
// is only itself, so that "\u017F*" does not select the names starting with "S". "/" becomes
// "\".
class PatternFold {
  public:
    std::u32string operator()(std::string_view utf8) const;
    // One character's folded form.
    char32_t Fold(char32_t c) const;

  private:
    mutable std::unordered_map<char32_t, char32_t> folds_;  // beyond ASCII, as they are met
};
// The text in lower case, UTF-8 in and out.
std::string LowerCase(std::string_view utf8);

// True when the glob `pattern` ("*" any run of characters, "?" one, "[...]" one of a set with
// ranges and "!" or "^" to negate; case ignored) matches all of `text`. Both folded
// (PatternFold).
bool GlobMatches(std::u32string_view pattern, std::u32string_view text);

// True when `pattern` (folded) selects the member of the folded stored path `name`: the pattern
// matches the whole path, or a folder the member lies below, or (a pattern without a folder
// part) the path's file-name part.
bool PatternSelects(std::u32string_view pattern, std::u32string_view name);

struct Selection {
    std::vector<size_t> members;    // in archive order
    std::vector<bool> patternUsed;  // by include pattern
};

class MemberFilter {
  public:
    // `launcherRules`: the includes follow the launcher's rule, on the stored bytes (patterns
    // written in `codepage`, the code page of the stored names). Otherwise case is folded as
    // PatternFold folds it.
    MemberFilter(std::vector<std::string> includes, std::vector<std::string> excludes,
                 bool launcherRules, uint32_t codepage = 1252);
    // The patterns that cannot be used, as an error message; empty when all can.
    std::string Problem() const { return problem_; }
    // Whether the member with stored bytes `stored` and UTF-8 name `utf8` is taken; marks the
    // include patterns that matched it in `used`.
    bool Takes(std::string_view stored, std::string_view utf8, std::vector<bool>& used) const;
    size_t IncludeCount() const { return includes_.size(); }

  private:
    PatternFold fold_;
    std::vector<std::u32string> includes_, excludes_;
    std::vector<std::string> launcherIncludes_;
    bool launcherRules_;
    std::string problem_;
};

}  // namespace qvarc

#endif  // QV_TOOLS_QVARC_PATTERNS_H
