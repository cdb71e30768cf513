// SPDX-License-Identifier: MIT
// Windows: what the hosted code's Windows sources share (the library, qvarc). Paths come in as
// UTF-8 and reach the system in their wide, long-path form ("\\?\C:\..." or
// "\\?\UNC\server\share\..."), so that no name is cut at 260 characters and none is read as a
// device (CON, NUL) or loses a trailing dot.
#ifndef QV_COMMON_WIN32_H
#define QV_COMMON_WIN32_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace qv::win32 {

// UTF-8 to UTF-16 and back; false (or an empty result) for bytes that are not UTF-8. With `strict`
// false, Widen gives each sequence that is no UTF-8 as U+FFFD instead.
bool Widen(const char* utf8, size_t size, std::wstring& out, bool strict = true);
std::string Narrow(const wchar_t* wide, size_t size);

// Text in a Windows code page to UTF-8 and back, through the system's tables; false when the
// bytes are no text of that page (ToCodePage: when a character has no form there, no best fit).
bool CodePageAvailable(unsigned page);
bool FromCodePage(unsigned page, const char* bytes, size_t size, std::string& utf8);
bool ToCodePage(unsigned page, const char* utf8, size_t size, std::string& bytes);

// The absolute long-path form of `utf8`, a path as a user gives it (relative, with "/" or "\",
// with or without a drive); false when it is not UTF-8 or cannot be made absolute.
bool LongPath(const char* utf8, std::wstring& out);

// The system's text for an error code, in UTF-8, without the closing full stop.
std::string ErrorText(unsigned long code);

// Writes all `size` bytes of `data` to the file open as `h` (a HANDLE), at its file pointer or,
// when `offset` is given, from there on (the file pointer of a synchronous handle then moves
// too): 0, or the Windows error of the write that failed (ERROR_DISK_FULL for one that wrote
// nothing).
unsigned long WriteAll(void* h, const void* data, size_t size, const uint64_t* offset = nullptr);

// Whether the file open as `h` (a HANDLE) belongs to the running user.
bool OwnedByMe(void* h);

// Renames the open file `h` (a HANDLE, opened with DELETE access) to `target`, a full long path,
// replacing a file of that name only when `replace` is true; false with the error in
// GetLastError() otherwise.
bool RenameHandle(void* h, const std::wstring& target, bool replace);

}  // namespace qv::win32

#endif  // QV_COMMON_WIN32_H
