// SPDX-License-Identifier: MIT
// The writer's calls, until the streaming writer is in: each says it is not there yet.
#include <string.h>

#include "internal.h"

struct qv_writer {};

extern "C" {

void qv_writer_options_init(qv_writer_options* options) {
    if (options == nullptr) return;
    memset(options, 0, sizeof *options);
    options->size = sizeof *options;
    options->kind = QV_KIND_ARCHIVE;
    options->codepage = QV_CODEPAGE_DEFAULT;
    options->stream_buffer = 32u << 20;
}

void qv_member_spec_init(qv_member_spec* spec) {
    if (spec == nullptr) return;
    memset(spec, 0, sizeof *spec);
    spec->size = sizeof *spec;
    spec->name_size = static_cast<size_t>(-1);
    spec->name_encoding = QV_NAME_UTF8;
    spec->level = QV_LEVEL_DEFAULT;
}

qv_error qv_writer_create(const qv_output*, const qv_writer_options*, qv_writer** writer) {
    if (writer != nullptr) *writer = nullptr;
    return QV_ERR_UNSUPPORTED;
}
qv_error qv_writer_create_fd(int, const qv_writer_options*, qv_writer** writer) {
    if (writer != nullptr) *writer = nullptr;
    return QV_ERR_UNSUPPORTED;
}
qv_error qv_writer_create_memory(const qv_writer_options*, qv_writer** writer) {
    if (writer != nullptr) *writer = nullptr;
    return QV_ERR_UNSUPPORTED;
}
qv_error qv_writer_memory(const qv_writer*, const void**, size_t*) {
    return QV_ERR_UNSUPPORTED;
}
qv_error qv_writer_add_memory(qv_writer*, const qv_member_spec*, const void*, size_t,
                              qv_written_member*) {
    return QV_ERR_UNSUPPORTED;
}
qv_error qv_writer_add_reader(qv_writer*, const qv_member_spec*, const qv_reader*,
                              qv_written_member*) {
    return QV_ERR_UNSUPPORTED;
}
qv_error qv_writer_begin(qv_writer*, const qv_member_spec*) {
    return QV_ERR_UNSUPPORTED;
}
qv_error qv_writer_write(qv_writer*, const void*, size_t) {
    return QV_ERR_UNSUPPORTED;
}
qv_error qv_writer_end(qv_writer*, qv_written_member*) {
    return QV_ERR_UNSUPPORTED;
}
qv_error qv_writer_finish(qv_writer*, qv_writer_report*) {
    return QV_ERR_UNSUPPORTED;
}
const char* qv_writer_error_detail(const qv_writer*) {
    return "";
}
void qv_writer_free(qv_writer*) {}

}  // extern "C"
