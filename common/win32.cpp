// SPDX-License-Identifier: MIT
// Windows: UTF-8 and wide strings, long paths, error texts, file ownership and renames.
#include "common/win32.h"

#include <windows.h>
// After windows.h:
#include <aclapi.h>

#include <stdint.h>

#include <cstring>
#include <vector>

namespace qv::win32 {

bool Widen(const char* utf8, size_t size, std::wstring& out, bool strict) {
    out.clear();
    if (size == 0) return true;
    const DWORD flags = strict ? MB_ERR_INVALID_CHARS : 0;
    const int n = MultiByteToWideChar(CP_UTF8, flags, utf8, static_cast<int>(size), nullptr, 0);
    if (n <= 0) return false;
    out.resize(static_cast<size_t>(n));
    return MultiByteToWideChar(CP_UTF8, flags, utf8, static_cast<int>(size), out.data(), n) == n;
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

unsigned long WriteAll(void* h, const void* data, size_t size, const uint64_t* offset) {
    const auto* p = static_cast<const uint8_t*>(data);
    OVERLAPPED where{};
    uint64_t at = offset != nullptr ? *offset : 0;
    while (size > 0) {
        const DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD n = 0;
        if (!WriteFile(static_cast<HANDLE>(h), p, want, &n, offset != nullptr ? &where : nullptr))
            return GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
        if (n == 0) return ERROR_DISK_FULL;
        p += n;
        size -= n;
        at += n;
    }
    return 0;
}

bool OwnedByMe(void* h) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(static_cast<HANDLE>(h), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                        nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    bool mine = false;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        union {
            TOKEN_USER user;
            uint8_t bytes[256];
        } me;
        DWORD size = 0;
        if (GetTokenInformation(token, TokenUser, &me, sizeof me, &size))
            mine = EqualSid(owner, me.user.User.Sid) != 0;
        CloseHandle(token);
    }
    LocalFree(descriptor);
    return mine;
}

bool RenameHandle(void* h, const std::wstring& target, bool replace) {
    const size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
    std::vector<uint8_t> storage(bytes, 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    memcpy(info->FileName, target.data(), target.size() * sizeof(wchar_t));
    return SetFileInformationByHandle(static_cast<HANDLE>(h), FileRenameInfo, info,
                                      static_cast<DWORD>(bytes)) != 0;
}

}  // namespace qv::win32
