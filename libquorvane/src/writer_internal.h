// SPDX-License-Identifier: MIT
// The writer's way in for outputs made elsewhere (file descriptors).
#ifndef QV_LIBQUORVANE_WRITER_INTERNAL_H
#define QV_LIBQUORVANE_WRITER_INTERNAL_H

#include <memory>

#include "internal.h"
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

// Makes a writer whose output is `target` (a descriptor's or a handle's, kept by the writer):
// `write` appends, `writeAt` writes back where `seekable`.
template <typename Target>
qv_error CreateWriterOn(const Target& target, int (*write)(void*, const void*, size_t),
                        int (*writeAt)(void*, uint64_t, const void*, size_t), bool seekable,
                        const qv_writer_options* options, qv_writer** writer) {
    return Guard([&] {
        auto kept = std::make_unique<Target>(target);
        const qv_output out{kept.get(), write, seekable ? writeAt : nullptr};
        const qv_error error = CreateWriter(out, seekable, options, writer);
        if (error == QV_OK) AdoptWriterState(*writer, std::move(kept));
        return error;
    });
}

}  // namespace qv

#endif  // QV_LIBQUORVANE_WRITER_INTERNAL_H
