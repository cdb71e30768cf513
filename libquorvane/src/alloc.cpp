// SPDX-License-Identifier: MIT
// The caller's allocator (qv_allocator). Each call on an object runs with the object's allocator
// as the thread's current one (AllocatorScope); every block the library's operator new hands
// out (alloc_new.cpp) comes from it, or from malloc when there is none, and carries in front of
// it which allocator it came from, so that it goes back there whatever is current when it is
// freed.
#include <stdint.h>
#include <stdlib.h>

#include "internal.h"

namespace qv {
namespace {

thread_local const qv_allocator* tCurrent = nullptr;

// In front of every block: where it came from, and the start of what was allocated.
struct alignas(16) BlockHeader {
    const qv_allocator* allocator;
    void* base;
};
static_assert(sizeof(BlockHeader) == 16, "blocks keep malloc's 16-byte alignment");

}  // namespace

AllocatorScope::AllocatorScope(const qv_allocator* allocator) noexcept : saved_(tCurrent) {
    tCurrent = allocator;
}
AllocatorScope::~AllocatorScope() {
    tCurrent = saved_;
}

void* Allocate(size_t size, size_t alignment) noexcept {
    const qv_allocator* a = tCurrent;
    if (alignment < alignof(BlockHeader)) alignment = alignof(BlockHeader);
    // Room for the header and for moving up to the alignment from wherever the block starts (a
    // 32-bit malloc aligns to 8 only).
    const size_t extra = sizeof(BlockHeader) + alignment - 1;
    if (size > SIZE_MAX - extra) return nullptr;
    void* base = a != nullptr ? a->alloc(a->opaque, size + extra) : malloc(size + extra);
    if (base == nullptr) return nullptr;
    uintptr_t p = reinterpret_cast<uintptr_t>(base) + sizeof(BlockHeader);
    p = (p + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
    BlockHeader* h = reinterpret_cast<BlockHeader*>(p) - 1;
    h->allocator = a;
    h->base = base;
    return reinterpret_cast<void*>(p);
}

void Release(void* p) noexcept {
    if (p == nullptr) return;
    const BlockHeader* h = static_cast<const BlockHeader*>(p) - 1;
    const qv_allocator* a = h->allocator;
    void* base = h->base;
    if (a != nullptr)
        a->free(a->opaque, base);
    else
        free(base);
}

qv_error AllocatorOf(const qv_allocator* given) {
    if (given == nullptr) return QV_OK;
    qv_allocator known;  // a larger struct (a newer header) only with zeros beyond this one
    if (const qv_error e = TakeSized(given, known); e != QV_OK) return e;
    if (known.alloc == nullptr || known.free == nullptr) return QV_ERR_ARGUMENT;
    return QV_OK;
}

const qv_allocator* CurrentAllocator() noexcept {
    return tCurrent;
}

}  // namespace qv
