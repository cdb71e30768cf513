// SPDX-License-Identifier: MIT
#include "tools/qvarc/names.h"

#include <cstdio>

namespace qvarc {

namespace {

// Windows-1252 from 80 to 9F; 0 marks the five undefined bytes.
constexpr char16_t High1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one UTF-8 sequence at `i`, advancing it; nothing for a malformed, overlong or
// surrogate sequence.
std::optional<char32_t> NextCodePoint(std::string_view s, size_t& i) {
    auto lead = static_cast<uint8_t>(s[i]);
    size_t extra;
    char32_t c;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        c = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (i + extra >= s.size()) return std::nullopt;  // cut short
    for (size_t k = 1; k <= extra; ++k) {
        auto b = static_cast<uint8_t>(s[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        c = c << 6 | (b & 0x3F);
    }
    constexpr char32_t Smallest[4] = {0, 0x80, 0x800, 0x10000};
    if (c < Smallest[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    i += extra + 1;
    return c;
}

bool IsControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

char32_t CodePointOf1252(uint8_t byte) {
    if (byte >= 0x80 && byte < 0xA0 && High1252[byte - 0x80] != 0) return High1252[byte - 0x80];
    return byte;
}

std::optional<uint8_t> ByteOf1252(char32_t codePoint) {
    if (codePoint < 0x80 || (codePoint >= 0xA0 && codePoint <= 0xFF)) {
        return static_cast<uint8_t>(codePoint);
    }
    for (int i = 0; i < 32; ++i) {
        uint8_t byte = static_cast<uint8_t>(0x80 + i);
        if (CodePointOf1252(byte) == codePoint) return byte;
    }
    return std::nullopt;
}

std::string Utf8From1252(std::string_view stored) {
    std::string out;
    for (char b : stored) AppendUtf8(out, CodePointOf1252(static_cast<uint8_t>(b)));
    return out;
}

std::optional<std::string> Utf8To1252(std::string_view utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        std::optional<char32_t> c = NextCodePoint(utf8, i);
        if (!c) return std::nullopt;
        std::optional<uint8_t> byte = ByteOf1252(*c);
        if (!byte) return std::nullopt;
        out += static_cast<char>(*byte);
    }
    return out;
}

std::string DisplayName(std::string_view stored) {
    std::string out;
    for (char b : stored) {
        char32_t c = CodePointOf1252(static_cast<uint8_t>(b));
        if (IsControl(c)) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
            out += escape;
        } else {
            AppendUtf8(out, c);
        }
    }
    return out;
}

std::string JsonName(std::string_view stored) {
    std::string out = "\"";
    for (char b : stored) {
        char32_t c = CodePointOf1252(static_cast<uint8_t>(b));
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (IsControl(c)) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
            out += escape;
        } else {
            AppendUtf8(out, c);
        }
    }
    return out + "\"";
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

}  // namespace qvarc
