// SPDX-License-Identifier: MIT
// The new files of runs killed before they could remove them: found by their names and taken
// away, the running user's own only, none that a run still writes.
#ifndef QV_COMMON_STALE_H
#define QV_COMMON_STALE_H

#include <stdint.h>

#include <string>

namespace qv::common {

// Whether `name` is a temporary file's name of the caller's own naming, exactly.
using TempNameTest = bool (*)(const char* name);

#ifdef _WIN32
// Removes from the folder `folder` (its path ending in a backslash) the regular files of the
// running user whose names match `pattern` (a FindFirstFile pattern such as L".qv-*") and
// `isTemp`, last written before `before` (seconds since 1970). Each is opened without sharing and
// without following a reparse point, checked on its handle and deleted through it: a file that
// another run still holds is not opened.
void RemoveStaleFiles(const std::wstring& folder, const wchar_t* pattern, TempNameTest isTemp,
                      int64_t before);
#else
// Removes from the folder open as `dir` the regular files of the running user whose names
// `isTemp` accepts, last written before `before` (seconds since 1970). Each name is looked at and
// removed relative to the folder's handle; a link of such a name is not followed.
void RemoveStaleFiles(int dir, TempNameTest isTemp, int64_t before);
#endif

}  // namespace qv::common

#endif  // QV_COMMON_STALE_H
