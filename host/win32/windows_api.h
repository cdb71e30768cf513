// SPDX-License-Identifier: MIT
// The Windows API for this backend's own files, without the name macros that clash with the
// host services: <windows.h> spells several of them (MessageBox, GetWindowsDirectory, ...) as
// macros for their A/W variants. Include this instead of <windows.h>, before host/host.h.
#ifndef QV_HOST_WIN32_WINDOWS_API_H
#define QV_HOST_WIN32_WINDOWS_API_H

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#undef MessageBox
#undef GetWindowsDirectory
#undef GetModuleFileName
#undef OemToAnsi
#undef AnsiUpper

#endif  // QV_HOST_WIN32_WINDOWS_API_H
