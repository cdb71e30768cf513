// SPDX-License-Identifier: MIT
// Member names as users see them and as files on this system: Windows-1252 to UTF-8 and back,
// and the escaped forms for listings and JSON. Which names may be extracted is the library's
// rule (qv_extract_to_dir).
#ifndef QV_TOOLS_QVARC_NAMES_H
#define QV_TOOLS_QVARC_NAMES_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvarc {

// The Unicode code point of a Windows-1252 byte. The five bytes that code page leaves undefined
// (81, 8D, 8F, 90, 9D) stand for the C1 control of the same value, so every byte has a meaning
// and the conversion can be undone.
char32_t CodePointOf1252(uint8_t byte);
// The Windows-1252 byte of a code point, if it has one.
std::optional<uint8_t> ByteOf1252(char32_t codePoint);

// Stored bytes as UTF-8, byte for byte through CodePointOf1252.
std::string Utf8From1252(std::string_view stored);
// UTF-8 text as Windows-1252 bytes; nothing when the text is not valid UTF-8 or holds a
// character the code page cannot represent.
std::optional<std::string> Utf8To1252(std::string_view utf8);

// A stored name for a one-line listing: UTF-8, with control characters (C0, DEL, C1 and the
// undefined bytes) written as \xNN.
std::string DisplayName(std::string_view stored);
// A stored name as a JSON string literal, quotes included.
std::string JsonName(std::string_view stored);

// The parts of a stored name between its backslashes.
std::vector<std::string> SplitStoredName(std::string_view stored);

}  // namespace qvarc

#endif  // QV_TOOLS_QVARC_NAMES_H
