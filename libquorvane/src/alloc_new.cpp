// SPDX-License-Identifier: MIT
// The shared library's own operator new and delete: every C++ allocation inside it goes through
// qv::Allocate, and so to the caller's allocator where an object has one. They are not exported
// (the version script keeps only qv_*, and a DLL exports only what QV_API marks), so a program's
// own operator new stays its own. The static library leaves this file out: there operator new is
// the program's.
#include <new>

#include "internal.h"

namespace {

void* New(size_t size, size_t alignment) {
    if (size == 0) size = 1;
    void* p = qv::Allocate(size, alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(size_t size) {
    return New(size, 0);
}
void* operator new[](size_t size) {
    return New(size, 0);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return qv::Allocate(size == 0 ? 1 : size, 0);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return qv::Allocate(size == 0 ? 1 : size, 0);
}
void* operator new(size_t size, std::align_val_t alignment) {
    return New(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment) {
    return New(size, static_cast<size_t>(alignment));
}
void operator delete(void* p) noexcept {
    qv::Release(p);
}
void operator delete[](void* p) noexcept {
    qv::Release(p);
}
void operator delete(void* p, size_t) noexcept {
    qv::Release(p);
}
void operator delete[](void* p, size_t) noexcept {
    qv::Release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    qv::Release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    qv::Release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    qv::Release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    qv::Release(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
    qv::Release(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    qv::Release(p);
}
