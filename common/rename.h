// SPDX-License-Identifier: MIT
// POSIX: a rename that never replaces what bears the new name.
#ifndef QV_COMMON_RENAME_H
#define QV_COMMON_RENAME_H

namespace qv::common {

#ifndef _WIN32
// Gives the entry `from` of the folder `fromDir` the name `to` in `toDir`, only if nothing bears
// that name: 0, or an errno value (EEXIST when something does). On a file system without a
// no-replace rename, a hard link under the new name and then the old name's removal do the same
// (the link is taken back when the old name cannot go).
int RenameNoReplace(int fromDir, const char* from, int toDir, const char* to);
#endif

}  // namespace qv::common

#endif  // QV_COMMON_RENAME_H
