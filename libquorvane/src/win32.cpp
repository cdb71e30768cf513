// SPDX-License-Identifier: MIT
// Windows: UTF-8 and wide strings, long paths, error texts.
#include "win32.h"

#include <windows.h>

#include <cstring>
#include <vector>

namespace qv::win32 {

bool Widen(const char* utf8, size_t size, std::wstring& out) {
    out.clear();
    if (size == 0) return true;
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, static_cast<int>(size),
                                      nullptr, 0);
    if (n <= 0) return false;
    out.resize(static_cast<size_t>(n));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, static_cast<int>(size),
                               out.data(), n) == n;
}

std::string Narrow(const wchar_t* wide, size_t size) {
    if (size == 0) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(size), out.data(), n, nullptr, nullptr);
    return out;
}

bool CodePageAvailable(unsigned page) {
    return IsValidCodePage(page) != 0;
}

bool FromCodePage(unsigned page, const char* bytes, size_t size, std::string& utf8) {
    if (size == 0) return true;
    const int n =
        MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes, static_cast<int>(size), nullptr, 0);
    if (n <= 0) return false;
    std::wstring wide(static_cast<size_t>(n), L'\0');
    if (MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes, static_cast<int>(size), wide.data(),
                            n) != n)
        return false;
    utf8 += Narrow(wide.data(), wide.size());
    return true;
}

bool ToCodePage(unsigned page, const char* utf8, size_t size, std::string& bytes) {
    if (size == 0) return true;
    std::wstring wide;
    if (!Widen(utf8, size, wide)) return false;
    BOOL defaulted = FALSE;
    const int n =
        WideCharToMultiByte(page, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                            nullptr, 0, nullptr, &defaulted);
    if (n <= 0 || defaulted) return false;
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(page, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                        out.data(), n, nullptr, &defaulted);
    if (defaulted) return false;
    bytes += out;
    return true;
}

bool LongPath(const char* utf8, std::wstring& out) {
    std::wstring given;
    if (!Widen(utf8, strlen(utf8), given) || given.empty()) return false;
    if (given.compare(0, 4, L"\\\\?\\") == 0) {  // already in that form
        out = given;
        return true;
    }
    for (wchar_t& c : given)
        if (c == L'/') c = L'\\';
    const DWORD need = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (need == 0) return false;
    std::vector<wchar_t> full(need + 1);
    const DWORD got = GetFullPathNameW(given.c_str(), need + 1, full.data(), nullptr);
    if (got == 0 || got > need) return false;
    const std::wstring absolute(full.data(), got);
    if (absolute.compare(0, 4, L"\\\\.\\") == 0) {  // a device: \\.\NUL
        out = absolute;
        return true;
    }
    if (absolute.compare(0, 2, L"\\\\") == 0)  // \\server\share\...
        out = L"\\\\?\\UNC\\" + absolute.substr(2);
    else
        out = L"\\\\?\\" + absolute;
    return true;
}

std::string ErrorText(unsigned long code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n > 0 ? Narrow(text, n) : std::string();
    if (text != nullptr) LocalFree(text);
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    if (out.empty()) out = "Windows error " + std::to_string(code);
    return out;
}

}  // namespace qv::win32
