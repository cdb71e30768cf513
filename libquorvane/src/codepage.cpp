// SPDX-License-Identifier: MIT
// Stored names in the code pages of the DOS and Windows systems that wrote them, to UTF-8 and
// back. Windows-1252 is converted here (it is the launcher's own character set); the others go
// through the system's conversion: iconv on POSIX systems, the code-page functions on Windows.
//
// A single-byte code page becomes a table of 256 code points, made once when the codec is. A
// byte the code page leaves undefined stands for the code point of the same value (U+0080 to
// U+00FF), so every name has a UTF-8 form and the conversion can be undone. The double-byte
// code page 932 is converted name by name; a byte that starts no character there stands for
// itself the same way.
#include <string.h>

#include <array>

#include "internal.h"

#ifdef _WIN32
#include "common/win32.h"
#elif __has_include(<iconv.h>)
#include <errno.h>
#include <iconv.h>
#define QV_HAVE_ICONV 1
#endif

namespace qv {
namespace {

// Double-byte code pages: converted name by name rather than through a table of 256 bytes.
constexpr uint32_t DoubleBytePages[] = {932, 936, 949, 950, 1361, 20932, 51932, 51949, 54936};
// The largest code page identifier of the Windows API.
constexpr uint32_t LargestCodePage = 65535;

bool DoubleByte(uint32_t codepage) {
    for (uint32_t p : DoubleBytePages)
        if (p == codepage) return true;
    return false;
}

// Code pages by name, case ignored: the names iconv, the Windows API and charset detectors give
// them. Numbers with a "cp", "ibm", "windows-" or "x-" prefix are read as numbers.
struct PageName {
    const char* name;
    uint32_t codepage;
};
constexpr PageName PageNames[] = {
    {"shift_jis", 932},
    {"shift-jis", 932},
    {"sjis", 932},
    {"ms_kanji", 932},
    {"windows-31j", 932},
    {"gbk", 936},
    {"gb2312", 936},
    {"euc-cn", 936},
    {"big5", 950},
    {"big-5", 950},
    {"uhc", 949},
    {"euc-kr", 51949},
    {"ks_c_5601-1987", 949},
    {"johab", 1361},
    {"euc-jp", 20932},
    {"gb18030", 54936},
    {"koi8-r", 20866},
    {"koi8-u", 21866},
    {"tis-620", 874},
    {"macintosh", 10000},
    {"mac", 10000},
    {"mac-cyrillic", 10007},
    {"x-mac-cyrillic", 10007},
    {"latin1", 28591},
    {"latin2", 28592},
    {"ascii", 20127},
    {"us-ascii", 20127},
};

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// `text` (lowercase already) as a whole number after `prefix`, and an optional "-" or "_".
bool NumberAfter(const char* text, const char* prefix, uint32_t& value) {
    const size_t n = strlen(prefix);
    if (strncmp(text, prefix, n) != 0) return false;
    text += n;
    if (n != 0 && (*text == '-' || *text == '_')) ++text;
    if (*text == '\0') return false;
    uint64_t v = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*text - '0');
        if (v > LargestCodePage) return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

// ---- the system's conversion ------------------------------------------------------------------

#ifdef QV_HAVE_ICONV
// The name iconv knows a code page by.
std::string IconvName(uint32_t codepage) {
    if (codepage >= 28591 && codepage <= 28606)
        return "ISO-8859-" + std::to_string(codepage - 28590);
    switch (codepage) {
#ifdef __EMSCRIPTEN__
        case 932:  // the page's iconv knows Shift JIS by that name only
            return "SHIFT_JIS";
#endif
        case 1361:
            return "JOHAB";
        case 10000:
            return "MACINTOSH";
        case 10007:
            return "MAC-CYRILLIC";
        case 20127:
            return "ASCII";
        case 20866:
            return "KOI8-R";
        case 21866:
            return "KOI8-U";
        case 20932:
        case 51932:
            return "EUC-JP";
        case 51949:
            return "EUC-KR";
        case 54936:
            return "GB18030";
        default:
            return "CP" + std::to_string(codepage);
    }
}

// One direction of iconv, released with the object.
class Iconv {
  public:
    // Out of memory is told apart from a conversion the system does not have: it is
    // std::bad_alloc, QV_ERR_NO_MEMORY at the boundary. The C library reads its list of
    // conversions at the first open in a process and takes memory running out while it does for
    // a conversion it does not have (EINVAL): asked once more, it answers from the list.
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {
        if (!Ok() && errno != ENOMEM) cd_ = iconv_open(to, from);
        if (!Ok() && errno == ENOMEM) throw std::bad_alloc();
    }
    ~Iconv() {
        if (Ok()) iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool Ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts all of `in`; false when a character has no form on the other side (or the input
    // ends inside one). `consumed` tells how far it got.
    bool Convert(const char* in, size_t size, std::string& out, size_t& consumed) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // the initial shift state
        char* from = const_cast<char*>(in);
        size_t left = size;
        char buffer[1024];
        while (left > 0) {
            char* to = buffer;
            size_t room = sizeof buffer;
            const size_t r = iconv(cd_, &from, &left, &to, &room);
            out.append(buffer, static_cast<size_t>(to - buffer));
            if (r == static_cast<size_t>(-1) && errno == ENOMEM) throw std::bad_alloc();
            if (r == static_cast<size_t>(-1) && errno != E2BIG) {
                consumed = size - left;
                return false;
            }
        }
        char* to = buffer;
        size_t room = sizeof buffer;
        iconv(cd_, nullptr, nullptr, &to, &room);
        out.append(buffer, static_cast<size_t>(to - buffer));
        consumed = size;
        return true;
    }

  private:
    iconv_t cd_;
};
#endif

}  // namespace

// The system's half of a codec: conversions between the code page and UTF-8.
struct NameCodec::System {
#ifdef QV_HAVE_ICONV
    System(uint32_t codepage)
        : toUtf8("UTF-8", IconvName(codepage).c_str()),
          fromUtf8(IconvName(codepage).c_str(), "UTF-8") {}
    bool Ok() const {
        return toUtf8.Ok() && fromUtf8.Ok();
    }
    bool ToUtf8(const char* in, size_t size, std::string& out, size_t& consumed) {
        return toUtf8.Convert(in, size, out, consumed);
    }
    bool FromUtf8(const char* in, size_t size, std::string& out) {
        size_t consumed = 0;
        return fromUtf8.Convert(in, size, out, consumed);
    }
    Iconv toUtf8, fromUtf8;
#elif defined(_WIN32)
    explicit System(uint32_t codepage) : page(codepage) {}
    bool Ok() const {
        return win32::CodePageAvailable(page);
    }
    bool ToUtf8(const char* in, size_t size, std::string& out, size_t& consumed) {
        // The system converts whole texts only: the longest start that converts, then the byte
        // that stops it.
        if (win32::FromCodePage(page, in, size, out)) {
            consumed = size;
            return true;
        }
        size_t good = 0;
        for (size_t n = 1; n < size; ++n) {
            std::string part;
            if (win32::FromCodePage(page, in, n, part)) good = n;
        }
        win32::FromCodePage(page, in, good, out);
        consumed = good;
        return false;
    }
    bool FromUtf8(const char* in, size_t size, std::string& out) {
        return win32::ToCodePage(page, in, size, out);
    }
    uint32_t page;
#else
    explicit System(uint32_t) {}
    bool Ok() const {
        return false;
    }
    bool ToUtf8(const char*, size_t, std::string&, size_t&) {
        return false;
    }
    bool FromUtf8(const char*, size_t, std::string&) {
        return false;
    }
#endif
};

NameCodec::NameCodec(uint32_t codepage) : codepage_(codepage) {}
NameCodec::~NameCodec() = default;

std::unique_ptr<NameCodec> NameCodec::Make(uint32_t codepage) {
    if (codepage == QV_CODEPAGE_DEFAULT) codepage = QV_CODEPAGE_1252;
    if (codepage == 0 || codepage > LargestCodePage || codepage == 65000 || codepage == 65001)
        return nullptr;  // UTF-7 and UTF-8 are no code pages of stored names
    std::unique_ptr<NameCodec> codec(new NameCodec(codepage));
    if (codepage == QV_CODEPAGE_1252) return codec;
    codec->system_ = std::make_unique<System>(codepage);
    if (!codec->system_->Ok()) return nullptr;
    if (DoubleByte(codepage)) return codec;
    // A single-byte code page: its table, byte by byte.
    codec->table_ = std::make_unique<std::array<char32_t, 256>>();
    for (unsigned b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        std::string utf8;
        size_t consumed = 0;
        char32_t cp = b;  // undefined: the byte for itself
        if (codec->system_->ToUtf8(&byte, 1, utf8, consumed) && !utf8.empty()) {
            size_t i = 0;
            char32_t decoded;
            if (NextCodePoint(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), i,
                              decoded) &&
                i == utf8.size()) {
                cp = decoded;
            }
        }
        (*codec->table_)[b] = cp;
    }
    return codec;
}

bool NameCodec::Supported(uint32_t codepage) {
    return Make(codepage) != nullptr;
}

void NameCodec::ToUtf8(const uint8_t* raw, size_t size, std::string& out) {
    if (codepage_ == QV_CODEPAGE_1252) {
        AppendUtf8From1252(out, raw, size);
    } else if (table_) {
        for (size_t i = 0; i < size; ++i) AppendUtf8(out, (*table_)[raw[i]]);
    } else {
        // Character by character runs of the name; a byte that starts none stands for itself.
        size_t at = 0;
        while (at < size) {
            size_t consumed = 0;
            if (system_->ToUtf8(reinterpret_cast<const char*>(raw) + at, size - at, out, consumed))
                break;
            at += consumed;
            AppendUtf8(out, raw[at]);
            ++at;
        }
    }
}

bool NameCodec::FromUtf8(const char* text, size_t size, std::string& out) {
    if (codepage_ == QV_CODEPAGE_1252) return Utf8To1252(text, size, out);
    const auto* s = reinterpret_cast<const uint8_t*>(text);
    if (table_) {
        for (size_t i = 0; i < size;) {
            char32_t cp;
            if (!NextCodePoint(s, size, i, cp)) return false;
            size_t b = 0;
            while (b < 256 && (*table_)[b] != cp) ++b;
            if (b == 256) return false;
            out += static_cast<char>(b);
        }
        return true;
    }
    for (size_t i = 0; i < size;) {
        char32_t cp;
        if (!NextCodePoint(s, size, i, cp)) return false;
    }
    // Only what converts back to the same text counts: no best-fit stand-ins.
    std::string bytes;
    if (!system_->FromUtf8(text, size, bytes)) return false;
    std::string back;
    ToUtf8(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), back);
    if (back.size() != size || memcmp(back.data(), text, size) != 0) return false;
    out += bytes;
    return true;
}

char32_t FoldCase(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
    // Latin-1: À to Þ but ×.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
    if (c >= 0x100 && c <= 0x17F) {
        // Latin Extended-A: capital and small in pairs, the capital first; from U+0139 to
        // U+0148 and from U+0179 to U+017E the capital is odd. U+0130, U+0131, U+0138 and U+0149
        // stand alone; U+0178 is the capital of ÿ.
        if (c == 0x178) return 0xFF;
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
        return (c & 1) ? c : c + 1;
    }
    // Latin Extended-B: the horned O and U of 1258.
    if (c == 0x1A0 || c == 0x1AF) return c + 1;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;  // Greek
    // Greek with tonos (1253, 737, 869): Ά, then Έ Ή Ί, Ό, Ύ Ώ; and the final sigma is a sigma.
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 0x25;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 0x3F;
    if (c == 0x3C2) return 0x3C3;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;  // Cyrillic
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c >= 0x490 && c <= 0x4BF) return (c & 1) ? c : c + 1;  // Ґ and the other pairs
    if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;           // fullwidth Latin (932)
    return c;
}

bool SameNameUtf8(const char* pattern, size_t patternSize, const char* name, size_t nameSize) {
    const auto* p = reinterpret_cast<const uint8_t*>(pattern);
    const auto* n = reinterpret_cast<const uint8_t*>(name);
    size_t i = 0, j = 0;
    while (i < patternSize && j < nameSize) {
        char32_t a, b;
        if (!NextCodePoint(p, patternSize, i, a) || !NextCodePoint(n, nameSize, j, b)) return false;
        if (a == '/') a = '\\';
        if (b == '/') b = '\\';
        if (FoldCase(a) != FoldCase(b)) return false;
    }
    return i == patternSize && j == nameSize;
}

}  // namespace qv

namespace {

// `text` into the caller's buffer with its terminating zero; `written` gets its length even when
// the buffer is too small for it.
qv_error ReturnText(const std::string& text, char* out, size_t capacity, size_t* written) {
    if (written != nullptr) *written = text.size();
    if (text.size() + 1 > capacity) return QV_ERR_TOO_LARGE;
    memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return QV_OK;
}

}  // namespace

extern "C" {

int qv_codepage_supported(uint32_t codepage) {
    try {
        return qv::NameCodec::Supported(codepage) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

qv_status qv_codepage_from_name(const char* name, uint32_t* codepage) {
    if (name == nullptr || codepage == nullptr) return QV_ERR_ARGUMENT;
    char lower[32];
    size_t n = 0;
    for (; name[n] != '\0'; ++n) {
        if (n + 1 >= sizeof lower) return QV_ERR_UNSUPPORTED;
        lower[n] = qv::Lower(name[n]);
    }
    lower[n] = '\0';
    uint32_t page = 0;
    bool known = false;
    for (const qv::PageName& p : qv::PageNames) {
        if (strcmp(lower, p.name) == 0) {
            page = p.codepage;
            known = true;
        }
    }
    for (const char* prefix : {"iso-8859", "iso8859", "iso_8859"}) {
        uint32_t part = 0;
        if (!known && qv::NumberAfter(lower, prefix, part) && part >= 1 && part <= 16) {
            page = 28590 + part;
            known = true;
        }
    }
    if (!known) {
        for (const char* prefix : {"", "cp", "ibm", "windows", "win", "x-cp", "ms", "dos"}) {
            if (qv::NumberAfter(lower, prefix, page)) {
                known = true;
                break;
            }
        }
    }
    if (!known || qv_codepage_supported(page) == 0) return QV_ERR_UNSUPPORTED;
    *codepage = page;
    return QV_OK;
}

qv_error qv_name_to_utf8(uint32_t codepage, const char* name, size_t size, char* out,
                         size_t capacity, size_t* written) {
    if ((name == nullptr && size != 0) || (out == nullptr && capacity != 0)) return QV_ERR_ARGUMENT;
    return qv::Guard([&] {
        std::unique_ptr<qv::NameCodec> codec = qv::NameCodec::Make(codepage);
        if (!codec) return QV_ERR_UNSUPPORTED;
        std::string utf8;
        codec->ToUtf8(reinterpret_cast<const uint8_t*>(name), size, utf8);
        return ReturnText(utf8, out, capacity, written);
    });
}

qv_error qv_name_from_utf8(uint32_t codepage, const char* utf8, size_t size, char* out,
                           size_t capacity, size_t* written) {
    if ((utf8 == nullptr && size != 0) || (out == nullptr && capacity != 0)) return QV_ERR_ARGUMENT;
    return qv::Guard([&] {
        std::unique_ptr<qv::NameCodec> codec = qv::NameCodec::Make(codepage);
        if (!codec) return QV_ERR_UNSUPPORTED;
        std::string bytes;
        if (!codec->FromUtf8(utf8, size, bytes)) return QV_ERR_NAME;
        return ReturnText(bytes, out, capacity, written);
    });
}

}  // extern "C"
