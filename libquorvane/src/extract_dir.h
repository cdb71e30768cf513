// SPDX-License-Identifier: MIT
// Extraction into a folder, the parts every platform shares: how a stored name becomes a path,
// why a name is refused, the options checked.
#ifndef QV_LIBQUORVANE_EXTRACT_DIR_H
#define QV_LIBQUORVANE_EXTRACT_DIR_H

#include <string>
#include <vector>

#include "internal.h"

namespace qv {

// Where member `e` goes below the folder: the caller's path `given` ("/" between its parts) when
// it is not null, else the member's name in UTF-8 split at its backslashes (only the last part
// when flat); its parts in `parts`, and the same joined by "/" in `path` for messages. The
// stored name is checked first, then the path given: the text of the first fault
// (UnsafeNameReason, UnsafePathReason), or nullptr when the member may be written there.
const char* MemberPath(const Entry& e, const char* given, bool flat,
                       std::vector<std::string>& parts, std::string& path);

// The caller's options (or the defaults) checked: QV_OK or QV_ERR_ARGUMENT.
qv_error Options(const qv_dir_options* given, qv_dir_options& options);

// The names of the temporary files: TempPrefix and TempDigits lowercase hexadecimal digits.
constexpr char TempPrefix[] = ".qv-";
constexpr size_t TempDigits = 16;
// Whether `name` is one of them, exactly (what remove_stale may take).
bool IsTempName(const char* name);

}  // namespace qv

#endif  // QV_LIBQUORVANE_EXTRACT_DIR_H
