// SPDX-License-Identifier: MIT
// Extraction contexts: several extractions, checks and folder extractions of one archive at once,
// one context per thread. A context holds what a decoding writes (its lane: the detail, the
// buffers, the results); the archive it is made over is only read, its index and its source,
// whose reads at an offset are safe from several threads. So nothing is locked.
#include "internal.h"

namespace qv {
namespace {

// Member `index` decoded on the context's lane to `sink` (write null: a check), its result in
// `result` when given.
qv_status Decode(qv_extractor* x, size_t index, const qv_sink& sink, qv_result* result) {
    if (x == nullptr || (result != nullptr && result->size < sizeof(qv_result)))
        return QV_ERR_ARGUMENT;
    AllocatorScope scope(x->archive->allocator);
    qv_check_result r;
    const qv_error error =
        Guard([&] { return DecodeMember(*x->archive, x->lane, index, sink, r); });
    if (result != nullptr && x->lane.last.size != 0) FillSized(result, x->lane.last);
    return error;
}

}  // namespace
}  // namespace qv

extern "C" {

qv_status qv_extractor_open(const qv_archive* archive, qv_extractor** out) {
    qv::AllocatorScope scope(archive != nullptr ? archive->allocator : nullptr);
    if (out == nullptr) return QV_ERR_ARGUMENT;
    *out = nullptr;
    if (archive == nullptr) return QV_ERR_ARGUMENT;
    return qv::Guard([&] {
        auto x = std::make_unique<qv_extractor>();
        x->archive = archive;
        *out = x.release();
        return QV_OK;
    });
}

void qv_extractor_close(qv_extractor* extractor) {
    delete extractor;
}

const char* qv_extractor_error_detail(const qv_extractor* extractor) {
    return extractor != nullptr ? extractor->lane.detail.c_str() : "";
}

qv_status qv_extractor_extract(qv_extractor* extractor, size_t index, const qv_member_sink* sink,
                               qv_result* result) {
    qv_member_sink s{};
    if (const qv_error e = qv::TakeSized(sink, s); e != QV_OK) return e;
    if (s.write == nullptr) return QV_ERR_ARGUMENT;
    return qv::Decode(extractor, index, qv_sink{s.user, s.write, s.progress}, result);
}

qv_status qv_extractor_check(qv_extractor* extractor, size_t index, qv_result* result) {
    return qv::Decode(extractor, index, qv_sink{nullptr, nullptr, nullptr}, result);
}

}  // extern "C"
