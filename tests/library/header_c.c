/* SPDX-License-Identifier: MIT */
/* The public header compiles as C99 with every warning: this file is built as C. */
#include "quorvane/quorvane.h"

const char* qv_test_c_version(void);

const char* qv_test_c_version(void) {
    qv_open_options options;
    qv_open_options_init(&options);
    return options.offset == QV_OFFSET_AUTO ? qv_version() : qv_error_message(QV_ERR_ARGUMENT);
}
