// SPDX-License-Identifier: MIT
// Member names as users see them and as files on this system: the stored code page to UTF-8 and
// back, and the escaped forms for listings and JSON. Which names may be extracted is the library's
// rule (qv_extract_to_dir).
#ifndef QV_TOOLS_QVARC_NAMES_H
#define QV_TOOLS_QVARC_NAMES_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvarc {

// Stored bytes in `codepage` as UTF-8 (the library's conversion; every byte has a form).
std::string Utf8FromStored(uint32_t codepage, std::string_view stored);
// UTF-8 text as stored bytes in `codepage`; nothing when the text is not valid UTF-8 or holds a
// character the code page cannot represent.
std::optional<std::string> StoredFromUtf8(uint32_t codepage, std::string_view utf8);

// A name for a one-line listing, from its UTF-8 form: control characters (C0, DEL, C1) and bytes
// that are no UTF-8 written as \xNN.
std::string DisplayName(std::string_view utf8);
// A name as a JSON string literal, quotes included, from its UTF-8 form.
std::string JsonName(std::string_view utf8);

// Decodes one UTF-8 sequence at `i` and moves `i` past it; nothing, with `i` where it was, for a
// malformed, cut-short, overlong or surrogate sequence.
std::optional<char32_t> NextCodePoint(std::string_view s, size_t& i);

// The parts of a name between its backslashes.
std::vector<std::string> SplitStoredName(std::string_view stored);

// Where one member of an extraction goes.
struct Target {
    static constexpr size_t None = static_cast<size_t>(-1);
    std::string path;     // the name it is written as, "/" between its parts
    size_t clash = None;  // the earlier member whose path it would have taken (its position)
};

// The names that members of the names `names` ("/" between their parts) are written as, in
// order: each its own, unless an earlier one took it (compared as file systems that ignore case
// compare, FoldForMatch); then the first free "NAME (N).EXT" (N from 2, the extension the part
// after the file-name part's last "."). Time and memory grow with the number of names only, also
// when all of them are the same.
std::vector<Target> NumberTargets(const std::vector<std::string>& names);

}  // namespace qvarc

#endif  // QV_TOOLS_QVARC_NAMES_H
