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

std::optional<uint32_t> GuessCodePage(const std::vector<std::string>& storedNames) {
#ifdef QV_HAVE_UCHARDET
    std::string text;
    bool beyondAscii = false;
    for (const std::string& name : storedNames) {
        for (char c : name) {
            if (static_cast<unsigned char>(c) >= 0x80) beyondAscii = true;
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
    // Windows-1252's superset ISO-8859-1 and the plain ASCII answer mean the default.
    if (page && (*page == 28591 || *page == 20127)) page = DefaultCodePage;
    return page;
#else
    (void)storedNames;
    return std::nullopt;
#endif
}

}  // namespace qvarc
