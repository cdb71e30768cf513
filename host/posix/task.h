// SPDX-License-Identifier: MIT
// Task start-up of the POSIX backend: where the task's module path and command line come from.
#ifndef QV_HOST_POSIX_TASK_H
#define QV_HOST_POSIX_TASK_H

namespace host::posix {

// Called first by a program's entry with its own arguments, as `NAME [PROGRAM [ARG...]]`. The
// task's module file (GetModuleFileName) becomes PROGRAM made absolute against the current
// directory, neither checked nor resolved through symbolic links; without PROGRAM it is the
// running executable itself. The ARGs, joined by blanks, become the task's command line.
// Also makes a file that outgrows the size limit of the process fail its write instead of ending
// the process. Returns false when the module path cannot be had; InitTask then fails.
bool StartTask(int argc, char** argv);

// Sets the task's module path as given (nullptr: none, so that InitTask fails). For tests that
// run the task in-process.
void SetModulePath(const char* path);

}  // namespace host::posix

#endif  // QV_HOST_POSIX_TASK_H
