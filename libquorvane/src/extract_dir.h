// SPDX-License-Identifier: MIT
// Extraction into a folder, the parts every platform shares: how a stored name becomes a path,
// why a name is refused, the options checked.
#ifndef QV_LIBQUORVANE_EXTRACT_DIR_H
#define QV_LIBQUORVANE_EXTRACT_DIR_H

#include <string>
#include <vector>

#include "internal.h"

namespace qv {

// The member's name in UTF-8, split at its backslashes (only the last part when flat), and the
// same parts joined by "/" for messages.
void SplitName(const Entry& e, bool flat, std::vector<std::string>& parts, std::string& path);

// A caller's path for a member ("/" between its parts) split the same way; false when it is
// empty, absolute, or has an empty, "." or ".." part.
bool SplitGivenPath(const char* given, std::vector<std::string>& parts, std::string& path);

// Why a name may not be extracted; its first fault.
std::string UnsafeReason(const Entry& e);

// The caller's options (or the defaults) checked: QV_OK or QV_ERR_ARGUMENT.
qv_error Options(const qv_dir_options* given, qv_dir_options& options);

// The names of the temporary files: TempPrefix and TempDigits lowercase hexadecimal digits.
constexpr char TempPrefix[] = ".qv-";
constexpr size_t TempDigits = 16;
// Whether `name` is one of them, exactly (what remove_stale may take).
bool IsTempName(const char* name);

}  // namespace qv

#endif  // QV_LIBQUORVANE_EXTRACT_DIR_H
