// SPDX-License-Identifier: MIT
// POSIX: safe extraction into a folder. Not built yet: both calls say so.
#include "internal.h"

extern "C" qv_error qv_extract_to_dir(qv_archive* archive, const char* dir,
                                      const qv_dir_options* options, qv_dir_report* report) {
    (void)archive, (void)dir, (void)options;
    if (report != nullptr) *report = qv_dir_report{0, 0};
    return QV_ERR_UNSUPPORTED;
}

extern "C" qv_error qv_extract_to_dirfd(qv_archive* archive, int dirfd,
                                        const qv_dir_options* options, qv_dir_report* report) {
    (void)archive, (void)dirfd, (void)options;
    if (report != nullptr) *report = qv_dir_report{0, 0};
    return QV_ERR_UNSUPPORTED;
}
