// SPDX-License-Identifier: MIT
// --codepage auto: the stored names of one archive, joined into one text, given to libuchardet,
// whose answer (an encoding's name) the library turns into a code page. ICU's detector knows no
// DOS code page; uchardet tells IBM866 and IBM855 from Windows-1251 and KOI8-R.
#include "tools/qvarc/cli.h"

#ifdef QV_HAVE_UCHARDET
#include <uchardet.h>
#endif

namespace qvarc {

bool CanGuessCodePage() {
#ifdef QV_HAVE_UCHARDET
    return true;
#else
    return false;
#endif
}

#ifdef QV_HAVE_UCHARDET
namespace {

// The detector answers with the ISO or EUC form of a script where the names were written on
// DOS or Windows: the Windows page that holds the same letters at the same bytes (and more
// besides) is the one meant. ASCII and ISO-8859-1 mean the default.
constexpr uint32_t FirstIso8859 = 28591, LastIso8859 = 28606;

uint32_t WindowsPageFor(uint32_t page) {
    struct Pair {
        uint32_t detected, windows;
    };
    constexpr Pair Pairs[] = {
        {20127, 1252},  // US-ASCII
        {28591, 1252},  // ISO-8859-1
        {28605, 1252},  // ISO-8859-15
        {28597, 1253},  // ISO-8859-7
        {28598, 1255},  // ISO-8859-8
        {38598, 1255},  // ISO-8859-8-I
        {28599, 1254},  // ISO-8859-9
        {28603, 1257},  // ISO-8859-13
        {51936, 936},   // EUC-CN
        {54936, 936},   // GB18030
        {51949, 949},   // EUC-KR
    };
    for (const Pair& p : Pairs)
        if (p.detected == page) return p.windows;
    return page;
}

}  // namespace
#endif

std::optional<uint32_t> GuessCodePage(const std::vector<std::string>& storedNames) {
#ifdef QV_HAVE_UCHARDET
    std::string text;
    bool beyondAscii = false, c1 = false;
    for (const std::string& name : storedNames) {
        for (char c : name) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x80) beyondAscii = true;
            if (byte >= 0x80 && byte <= 0x9F) c1 = true;
            // Folders and file names are words of their own to the detector.
            text += c == '\\' || c == '.' || c == '_' ? ' ' : c;
        }
        text += '\n';
    }
    if (!beyondAscii) return std::nullopt;  // every code page reads ASCII alike
    uchardet_t detector = uchardet_new();
    if (detector == nullptr) return std::nullopt;
    std::optional<uint32_t> page;
    if (uchardet_handle_data(detector, text.data(), text.size()) == 0) {
        uchardet_data_end(detector);
        const char* name = uchardet_get_charset(detector);
        uint32_t found = 0;
        if (name != nullptr && *name != '\0' && qv_codepage_from_name(name, &found) == QV_OK)
            page = found;
    }
    uchardet_delete(detector);
    if (page) page = WindowsPageFor(*page);
    // An ISO 8859 page has control characters at 80 to 9F, which no name holds: the detector
    // took the names of a page it does not know (a DOS page such as 737 or 857) for one.
    if (page && *page >= FirstIso8859 && *page <= LastIso8859 && c1) page.reset();
    return page;
#else
    (void)storedNames;
    return std::nullopt;
#endif
}

}  // namespace qvarc
