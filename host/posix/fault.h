// SPDX-License-Identifier: MIT
// Fault injection for tests: a second build of the POSIX backend (target qvhost_posix_faulty,
// compiled with QV_FAULT_INJECTION) lets a test make the n-th call of a service fail the way the
// operating system would make it fail. The shipped program links the plain backend, in which none
// of this exists.
#ifndef QV_HOST_POSIX_FAULT_H
#define QV_HOST_POSIX_FAULT_H

namespace host::fault {

// The services that can be made to fail. Create, Write, Close, Delete and Rename are the DOS file
// layer; Open, Read and Seek are OpenFile, _lread and _llseek; Alloc is AllocMem.
enum class Service { Create, Write, Close, Delete, Rename, Read, Seek, Alloc, Open };
constexpr int ServiceCount = 9;

// Fail: the call fails before it has any effect (a failing close still ends the handle, and what
// it still had to write is lost). ShortWrite (Write only): the first half of the bytes is written,
// then the call fails with IoDiskWriteError.
enum class Kind { Fail, ShortWrite };

// The n-th call (1-based) of `s` from now on fails once. `error` is the errno the operating system
// is taken to have given; 0 picks the usual one for the service (Create, Delete, Rename, Open:
// EACCES; Write, Close: ENOSPC; Read: EIO; Seek: EINVAL). An allocation always fails through
// FatalRuntimeError with RuntimeErrorOutOfMemory.
void Arm(Service s, int n, Kind k = Kind::Fail, int error = 0);
// Removes every armed failure; the counts go on.
void Disarm();
// Calls of `s` made since the last Reset, failed ones included.
int Count(Service s);
// System calls that `s` made since the last Reset: read(2) for Read, write(2) for Write (also the
// writes of a close that flushes), lseek(2) for Seek. 0 for the other services.
int SystemCalls(Service s);
// Disarms everything and sets all counts to 0.
void Reset();

}  // namespace host::fault

#endif  // QV_HOST_POSIX_FAULT_H
