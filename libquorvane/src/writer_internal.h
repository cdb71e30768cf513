// SPDX-License-Identifier: MIT
// The writer's way in for outputs made elsewhere (file descriptors).
#ifndef QV_LIBQUORVANE_WRITER_INTERNAL_H
#define QV_LIBQUORVANE_WRITER_INTERNAL_H

#include <memory>

#include "quorvane/quorvane.h"

namespace qv {

// Makes a writer on `out`; `seekable` says whether out.write_at may be called.
qv_error CreateWriter(const qv_output& out, bool seekable, const qv_writer_options* options,
                      qv_writer** writer);

// Gives the writer an object to keep until it is freed (the state behind out.user).
void AdoptWriterStateRaw(qv_writer* writer, std::shared_ptr<void> state);
template <typename T>
void AdoptWriterState(qv_writer* writer, std::unique_ptr<T> state) {
    AdoptWriterStateRaw(writer, std::shared_ptr<void>(std::move(state)));
}

}  // namespace qv

#endif  // QV_LIBQUORVANE_WRITER_INTERNAL_H
