// SPDX-License-Identifier: MIT
// Member names: Windows-1252 to UTF-8 and back, the launcher's name rule, and the check that a
// name stays below the folder it is extracted to and can be written there on every system.
#include <string.h>

#include "internal.h"

namespace qv {
namespace {

// Code points of the bytes 80..9F. The five bytes the code page leaves undefined (81, 8D, 8F, 90,
// 9D) stand for the C1 control of the same value, so every byte has a meaning and the
// conversion can be undone.
constexpr char16_t High1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char32_t CodePointOf(uint8_t byte) {
    if (byte >= 0x80 && byte < 0xA0) return High1252[byte - 0x80];
    return byte;
}

bool ByteOf(char32_t cp, uint8_t& byte) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
        byte = static_cast<uint8_t>(cp);
        return true;
    }
    for (uint8_t i = 0; i < 32; ++i) {
        if (High1252[i] == cp) {
            byte = static_cast<uint8_t>(0x80 + i);
            return true;
        }
    }
    return false;
}

// Upper case by the Windows character set, as the launcher's lookup compares names.
uint8_t Upper1252(uint8_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
    if (c == 0x9A || c == 0x9C || c == 0x9E) return c - 0x10;
    if (c == 0xFF) return 0x9F;
    return c;
}

struct Text {
    const char* p;
    size_t n;
};

bool Has(Text t, char c) {
    return memchr(t.p, c, t.n) != nullptr;
}

// Index of the last `c`, or -1.
ptrdiff_t LastOf(Text t, char c) {
    for (size_t i = t.n; i > 0; --i)
        if (t.p[i - 1] == c) return static_cast<ptrdiff_t>(i - 1);
    return -1;
}

bool EqualUpper(Text a, Text b) {
    if (a.n != b.n) return false;
    for (size_t i = 0; i < a.n; ++i)
        if (Upper1252(static_cast<uint8_t>(a.p[i])) != Upper1252(static_cast<uint8_t>(b.p[i])))
            return false;
    return true;
}

bool IsExactly(Text t, const char* s) {
    return t.n == strlen(s) && memcmp(t.p, s, t.n) == 0;
}

}  // namespace

size_t Utf8Of1252(uint8_t byte, char out[3]) {
    const char32_t cp = CodePointOf(byte);
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | cp >> 6);
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | cp >> 12);
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
}

void AppendUtf8From1252(std::string& out, const uint8_t* bytes, size_t count) {
    char utf8[3];
    for (size_t i = 0; i < count; ++i) out.append(utf8, Utf8Of1252(bytes[i], utf8));
}

bool Utf8To1252(const char* text, size_t size, std::string& out) {
    const auto* s = reinterpret_cast<const uint8_t*>(text);
    for (size_t i = 0; i < size;) {
        char32_t cp;
        uint8_t byte;
        if (!NextCodePoint(s, size, i, cp) || !ByteOf(cp, byte)) return false;
        out.push_back(static_cast<char>(byte));
    }
    return true;
}

bool MatchName(const char* pattern, const char* name, size_t size) {
    const Text pat{pattern, strlen(pattern)};
    if (IsExactly(pat, "*.*") || IsExactly(pat, "*")) return true;
    if (!Has(pat, '.')) return true;  // the empty pattern too
    // The launcher holds the name up to its first zero byte, and longer strings match nothing.
    const void* zero = memchr(name, '\0', size);
    Text subject{
        name, zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - name) : size};
    if (subject.n > format::MaxNameLength || pat.n > format::MaxNameLength) return false;
    if (!Has(pat, '\\')) {
        const ptrdiff_t slash = LastOf(subject, '\\');
        subject = Text{subject.p + slash + 1, subject.n - static_cast<size_t>(slash + 1)};
    }
    // A name without a "." is compared as if it ended in one: base and an empty extension.
    const ptrdiff_t nameDot = LastOf(subject, '.');
    const Text nameBase{subject.p, nameDot < 0 ? subject.n : static_cast<size_t>(nameDot)};
    const Text nameExt =
        nameDot < 0 ? Text{"", 0}
                    : Text{subject.p + nameDot + 1, subject.n - static_cast<size_t>(nameDot) - 1};
    const ptrdiff_t patDot = LastOf(pat, '.');
    const Text patBase{pat.p, static_cast<size_t>(patDot)};
    const Text patExt{pat.p + patDot + 1, pat.n - static_cast<size_t>(patDot) - 1};
    const bool baseMatches = IsExactly(patBase, "*") || EqualUpper(patBase, nameBase);
    const bool extMatches = IsExactly(patExt, "*") || EqualUpper(patExt, nameExt);
    return baseMatches && extMatches;
}

namespace {

// The names Windows (and DOS before it) takes for devices in every folder: a file of such a name
// cannot be made there. The part is one when its base (up to its first ".", without trailing
// blanks) is CON, PRN, AUX, NUL, CONIN$, CONOUT$, or COM or LPT followed by one digit (or the
// superscript 1, 2 or 3, which Windows counts as digits), in any case.
bool IsDeviceName(Text part) {
    size_t n = 0;
    while (n < part.n && part.p[n] != '.') ++n;
    while (n > 0 && part.p[n - 1] == ' ') --n;
    auto is = [&](const char* word) {  // the base's first strlen(word) bytes, case ignored
        for (size_t i = 0; word[i] != '\0'; ++i) {
            const char c = part.p[i];
            if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c) != word[i]) return false;
        }
        return true;
    };
    switch (n) {
        case 3:
            return is("CON") || is("PRN") || is("AUX") || is("NUL");
        case 4:
            return (is("COM") || is("LPT")) && part.p[3] >= '0' && part.p[3] <= '9';
        case 5: {  // U+00B9, U+00B2, U+00B3 in UTF-8
            const auto lead = static_cast<uint8_t>(part.p[3]),
                       digit = static_cast<uint8_t>(part.p[4]);
            return (is("COM") || is("LPT")) && lead == 0xC2 &&
                   (digit == 0xB9 || digit == 0xB2 || digit == 0xB3);
        }
        case 6:
            return is("CONIN$");
        case 7:
            return is("CONOUT$");
        default:
            return false;
    }
}

// The texts of the two forms a name is checked in.
struct Reasons {
    const char *empty, *zero, *drive, *absolute, *emptyPart, *dot, *dotDot, *separator, *colon,
        *device;
};

constexpr Reasons StoredReasons{
    "the member has no name",
    "the name holds a zero byte",
    "the name starts with a drive letter",
    "the name is an absolute path",
    "the name has an empty part",
    "the name has a \".\" part",
    "the name has a \"..\" part",
    "the name holds a \"/\"",
    "the name holds a \":\"",
    "the name has a device name part (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, CONIN$ or "
    "CONOUT$)",
};

constexpr Reasons GivenReasons{
    "the path given for the member is empty",
    "the path given for the member holds a zero byte",
    "the path given for the member starts with a drive letter",
    "the path given for the member is an absolute path",
    "the path given for the member has an empty part",
    "the path given for the member has a \".\" part",
    "the path given for the member has a \"..\" part",
    "the path given for the member holds a \"\\\"",
    "the path given for the member holds a \":\"",
    "the path given for the member has a device name part (CON, PRN, AUX, NUL, COM0 to COM9, "
    "LPT0 to LPT9, CONIN$ or CONOUT$)",
};

// The first fault of `name`, whose parts lie between `separator`s (`other` is the separator of
// the other form, which no part may hold); nullptr when there is none.
const char* FirstFault(const char* name, size_t size, char separator, char other,
                       const Reasons& why) {
    const Text t{name, size};
    if (size == 0) return why.empty;
    if (Has(t, '\0')) return why.zero;
    const auto first = static_cast<unsigned char>(name[0]);
    if (size >= 2 && name[1] == ':' &&
        ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')))
        return why.drive;
    if (name[0] == '\\' || name[0] == '/') return why.absolute;
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && name[i] != separator) continue;
        const Text part{name + start, i - start};
        if (part.n == 0) return why.emptyPart;
        if (IsExactly(part, ".")) return why.dot;
        if (IsExactly(part, "..")) return why.dotDot;
        if (Has(part, other)) return why.separator;
        if (Has(part, ':')) return why.colon;
        if (IsDeviceName(part)) return why.device;
        start = i + 1;
    }
    return nullptr;
}

}  // namespace

const char* UnsafeNameReason(const char* name, size_t size) {
    return FirstFault(name, size, '\\', '/', StoredReasons);
}

const char* UnsafePathReason(const char* path, size_t size) {
    return FirstFault(path, size, '/', '\\', GivenReasons);
}

bool SafeName(const char* name, size_t size) {
    return UnsafeNameReason(name, size) == nullptr;
}

}  // namespace qv

extern "C" const char* qv_unsafe_name_reason(const char* utf8, size_t size) {
    if (utf8 == nullptr && size != 0) return "the name is missing";
    return qv::UnsafeNameReason(utf8 != nullptr ? utf8 : "", size);
}

extern "C" int qv_match_name(const char* pattern, const char* name, size_t size) {
    if (pattern == nullptr || (name == nullptr && size != 0)) return 0;
    return qv::MatchName(pattern, name != nullptr ? name : "", size) ? 1 : 0;
}
