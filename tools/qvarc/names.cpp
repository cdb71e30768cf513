// SPDX-License-Identifier: MIT
#include "tools/qvarc/names.h"

#include <cstdio>
#include <unordered_map>

#include "common/utf8.h"
#include "quorvane/quorvane.h"
#include "tools/qvarc/patterns.h"

namespace qvarc {

std::optional<char32_t> NextCodePoint(std::string_view s, size_t& i) {
    char32_t c;
    if (!qv::common::NextCodePoint(reinterpret_cast<const uint8_t*>(s.data()), s.size(), i, c))
        return std::nullopt;
    return c;
}

namespace {

bool IsControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::string Utf8FromStored(uint32_t codepage, std::string_view stored) {
    std::string out(stored.size() * 4 + 1, '\0');
    size_t size = 0;
    if (qv_name_to_utf8(codepage, stored.data(), stored.size(), out.data(), out.size(), &size) !=
        QV_OK)
        size = 0;
    out.resize(size);
    return out;
}

std::optional<std::string> StoredFromUtf8(uint32_t codepage, std::string_view utf8) {
    std::string out(utf8.size() + 1, '\0');
    size_t size = 0;
    if (qv_name_from_utf8(codepage, utf8.data(), utf8.size(), out.data(), out.size(), &size) !=
        QV_OK)
        return std::nullopt;
    out.resize(size);
    return out;
}

namespace {

// `utf8` with each control character, and each byte that is no UTF-8, through `escape`.
template <typename Escape>
std::string Escaped(std::string_view utf8, Escape escape) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        const size_t at = i;
        std::optional<char32_t> c = NextCodePoint(utf8, i);
        if (!c) {
            i = at + 1;
            escape(out, static_cast<uint8_t>(utf8[at]));  // as the code point of its value
        } else if (IsControl(*c) || *c == U'"' || *c == U'\\') {
            escape(out, *c);
        } else {
            out.append(utf8.substr(at, i - at));
        }
    }
    return out;
}

}  // namespace

std::string DisplayName(std::string_view utf8) {
    return Escaped(utf8, [](std::string& out, char32_t c) {
        if (!IsControl(c) && c < 0x80) {
            out += static_cast<char>(c);  // a quote or a backslash is itself here
            return;
        }
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
        out += escape;
    });
}

std::string JsonName(std::string_view utf8) {
    std::string out = "\"";
    out += Escaped(utf8, [](std::string& out, char32_t c) {
        if (c == U'"' || c == U'\\') {
            out += '\\';
            out += static_cast<char>(c);
            return;
        }
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
        out += escape;
    });
    out += '"';
    return out;
}

std::vector<std::string> SplitStoredName(std::string_view stored) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = stored.find('\\', start);
        if (end == std::string_view::npos) {
            parts.emplace_back(stored.substr(start));
            return parts;
        }
        parts.emplace_back(stored.substr(start, end - start));
        start = end + 1;
    }
}

std::vector<Target> NumberTargets(const std::vector<std::string>& names) {
    std::vector<Target> targets;
    targets.reserve(names.size());
    std::unordered_map<std::u32string, size_t> taken;  // folded path -> its member
    // Folded name -> the number to try next for it: the numbers below it are taken, so that the
    // k-th member of one name does not try the k - 1 numbers before its own again.
    std::unordered_map<std::u32string, unsigned> next;
    for (size_t k = 0; k < names.size(); ++k) {
        const std::string& name = names[k];
        Target target;
        target.path = name;
        std::u32string folded = FoldForMatch(name);
        auto clash = taken.find(folded);
        if (clash != taken.end()) {
            target.clash = clash->second;
            const size_t slash = name.rfind('/') + 1;  // 0 without a folder
            size_t dot = name.rfind('.');
            if (dot == std::string::npos || dot <= slash) dot = name.size();
            unsigned& n = next.try_emplace(std::move(folded), 2).first->second;
            for (;; ++n) {
                target.path =
                    name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
                folded = FoldForMatch(target.path);
                if (taken.count(folded) == 0) break;
            }
            ++n;
        }
        taken.emplace(std::move(folded), k);
        targets.push_back(std::move(target));
    }
    return targets;
}

}  // namespace qvarc
