// SPDX-License-Identifier: MIT
#include "tools/qvarc/patterns.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
#include <wctype.h>
#endif

#include <optional>

#include "common/utf8.h"
#include "quorvane/quorvane.h"
#include "tools/qvarc/names.h"

namespace qvarc {

namespace {

#ifdef _WIN32
// Case mapping of the system, beyond ASCII.
char32_t Upper(char32_t c) {
    if (c >= 0x10000) return c;
    wchar_t w = static_cast<wchar_t>(c);
    CharUpperBuffW(&w, 1);
    return w;
}
char32_t Lower(char32_t c) {
    if (c >= 0x10000) return c;
    wchar_t w = static_cast<wchar_t>(c);
    CharLowerBuffW(&w, 1);
    return w;
}
#else
// Case mapping of the whole of Unicode, not the C locale's ASCII only.
locale_t CaseLocale() {
    static locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (l == static_cast<locale_t>(0))
            l = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
        return l;
    }();
    return locale;
}
char32_t Upper(char32_t c) {
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), CaseLocale()));
}
char32_t Lower(char32_t c) {
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), CaseLocale()));
}
#endif

// The code points of `utf8`; a byte that starts no valid sequence stands for itself.
std::u32string Decode(std::string_view utf8) {
    std::u32string out;
    for (size_t i = 0; i < utf8.size();) {
        if (std::optional<char32_t> c = NextCodePoint(utf8, i)) {
            out += *c;
        } else {
            out += static_cast<uint8_t>(utf8[i++]);
        }
    }
    return out;
}

void Encode(std::string& out, char32_t c) {
    qv::common::AppendUtf8(out, c);
}

constexpr char32_t Separator = U'\\';

}  // namespace

std::u32string FoldForMatch(std::string_view utf8) {
    std::u32string text = Decode(utf8);
    for (char32_t& c : text) {
        if (c == U'/') {
            c = Separator;
        } else {
            c = Upper(c);
        }
    }
    return text;
}

char32_t PatternFold::Fold(char32_t c) const {
    if (c < 0x80) {
        if (c == U'/') return Separator;
        return c >= U'a' && c <= U'z' ? c - 0x20 : c;
    }
    auto known = folds_.find(c);
    if (known != folds_.end()) return known->second;
    char32_t folded = c;
    const char32_t upper = Upper(c);
    if (upper != c && Lower(upper) == c) folded = upper;
    folds_.emplace(c, folded);
    return folded;
}

std::u32string PatternFold::operator()(std::string_view utf8) const {
    std::u32string text = Decode(utf8);
    for (char32_t& c : text) c = Fold(c);
    return text;
}

std::string LowerCase(std::string_view utf8) {
    std::string out;
    for (char32_t c : Decode(utf8)) Encode(out, Lower(c));
    return out;
}

bool GlobMatches(std::u32string_view p, std::u32string_view t) {
    // Iterative with one backtrack point: the last "*" seen.
    size_t pi = 0, ti = 0, starP = std::u32string_view::npos, starT = 0;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == U'*') {
            starP = pi++;
            starT = ti;
            continue;
        }
        bool step = false;
        size_t next = pi + 1;
        if (pi < p.size() && p[pi] == U'?') {
            step = true;
        } else if (pi < p.size() && p[pi] == U'[') {
            size_t k = pi + 1;
            bool negate = k < p.size() && (p[k] == U'!' || p[k] == U'^');
            if (negate) ++k;
            bool found = false;
            size_t first = k;
            while (k < p.size() && (p[k] != U']' || k == first)) {
                if (k + 2 < p.size() && p[k + 1] == U'-' && p[k + 2] != U']') {
                    if (p[k] <= t[ti] && t[ti] <= p[k + 2]) found = true;
                    k += 3;
                } else {
                    if (p[k] == t[ti]) found = true;
                    ++k;
                }
            }
            if (k < p.size()) {
                step = found != negate;
                next = k + 1;
            } else {
                step = p[pi] == t[ti];  // no closing "]": a plain "["
            }
        } else if (pi < p.size()) {
            step = p[pi] == t[ti];
        }
        if (step) {
            pi = next;
            ++ti;
        } else if (starP != std::u32string_view::npos) {
            pi = starP + 1;
            ti = ++starT;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == U'*') ++pi;
    return pi == p.size();
}

bool PatternSelects(std::u32string_view pattern, std::u32string_view name) {
    while (pattern.size() > 1 && pattern.back() == Separator) pattern.remove_suffix(1);
    if (GlobMatches(pattern, name)) return true;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == Separator && GlobMatches(pattern, name.substr(0, i))) return true;
    }
    if (pattern.find(Separator) == std::u32string_view::npos) {
        size_t last = name.rfind(Separator);
        if (last != std::u32string_view::npos && GlobMatches(pattern, name.substr(last + 1)))
            return true;
    }
    return false;
}

MemberFilter::MemberFilter(std::vector<std::string> includes, std::vector<std::string> excludes,
                           bool launcherRules, uint32_t codepage)
    : launcherRules_(launcherRules) {
    for (const std::string& p : includes) {
        if (launcherRules_) {
            std::optional<std::string> bytes = StoredFromUtf8(codepage, p);
            if (!bytes) {
                problem_ = "pattern '" + DisplayName(p) + "' cannot be written in " +
                           (codepage == 1252 ? std::string("Windows-1252")
                                             : "code page " + std::to_string(codepage));
                return;
            }
            launcherIncludes_.push_back(*bytes);
        }
        includes_.push_back(fold_(p));
    }
    for (const std::string& p : excludes) excludes_.push_back(fold_(p));
}

bool MemberFilter::Takes(std::string_view stored, std::string_view utf8,
                         std::vector<bool>& used) const {
    const std::u32string name = fold_(utf8);
    bool take = includes_.empty();
    for (size_t p = 0; p < includes_.size(); ++p) {
        const bool hit = launcherRules_ ? qv_match_name(launcherIncludes_[p].c_str(), stored.data(),
                                                        stored.size()) != 0
                                        : PatternSelects(includes_[p], name);
        if (hit) {
            take = true;
            used[p] = true;
        }
    }
    if (!take) return false;
    for (const std::u32string& x : excludes_) {
        if (PatternSelects(x, name)) return false;
    }
    return true;
}

}  // namespace qvarc
