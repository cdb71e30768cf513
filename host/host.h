// SPDX-License-Identifier: MIT
// Platform services, as the archive reader and the launcher call them.
//
// The core (the codec's decoder, archive/, launcher/) reaches the operating system only through
// the functions below. They keep the names and the meaning of the Windows and DOS services the
// launcher was written against; each backend (host/posix/, host/win32/, host/win16/) provides all
// of them.
//
// Conventions that hold for every backend:
// - Strings are null-terminated byte strings in the Windows ("ANSI") character set.
// - Paths are Windows paths: a backslash separates components. A backend never cuts a path:
//   the whole path reaches the operating system, and one it cannot take fails the service.
// - No function throws or reports through anything but its result and `PendingIoError`.
#ifndef QV_HOST_HOST_H
#define QV_HOST_HOST_H

#include <stddef.h>
#include <stdint.h>

namespace host {

// ---------------------------------------------------------------------------------------------
// Task start-up

using Instance = void*;  // the task's module instance; never null after InitTask succeeds
using Window = void*;    // a window handle; the launcher only ever passes no window (nullptr)

struct TaskInfo {
    Instance instance;        // kept by the launcher for InitApp and GetModuleFileName
    uint16_t showCommand;     // not used by the launcher
    const char* commandLine;  // the task's own arguments; not read by the launcher
};

// Initialises the task and fills `task`. Returns 0 on failure.
int InitTask(TaskInfo& task);
// Waits for the task's start event; 0 means the current task. The result carries no meaning here.
int WaitEvent(uint16_t task);
// Initialises the application's queue for `instance`. Returns 0 on failure.
int InitApp(Instance instance);

// ---------------------------------------------------------------------------------------------
// Paths of the system

// Writes the Windows directory, null-terminated, into `buffer` of `size` bytes. It has no trailing
// backslash unless it is a root. Returns its length; 0 when it cannot be had, and a value of
// `size` or more (the room it needs) when it does not fit, in which case `buffer` holds nothing
// usable.
uint32_t GetWindowsDirectory(char* buffer, uint32_t size);

// Writes the full path of the task's module file into `buffer` of `size` bytes and returns the
// count of characters written, without the terminating zero. A result of 0 is failure; a result
// of `size` means the path did not fit and was cut: the caller must not use it.
uint32_t GetModuleFileName(Instance instance, char* buffer, uint32_t size);

// ---------------------------------------------------------------------------------------------
// Character sets. The conversion works in place when `source` and `destination` are the same
// buffer. A file layer whose system takes names in the OEM set converts them itself.

void OemToAnsi(const char* source, char* destination);
// Upper-cases `text` in place by the Windows (ANSI) character set; returns `text`.
char* AnsiUpper(char* text);

// ---------------------------------------------------------------------------------------------
// Windows file services, used to read the archive.

using FileHandle = int32_t;
constexpr FileHandle InvalidFile = -1;  // what OpenFile returns on failure

// Scratch record of OpenFile; the caller discards it afterwards.
struct OfStruct {
    uint16_t errorCode;  // the DOS error code of a failed open
};

constexpr uint16_t OfRead = 0;       // open for reading
constexpr uint16_t OfReadWrite = 2;  // open for reading and writing; fails on a read-only file

// Opens an existing file. Returns its handle, or InvalidFile. Does not touch PendingIoError.
FileHandle OpenFile(const char* name, OfStruct& scratch, uint16_t mode);

// Reads up to `count` bytes at the current position. Returns the count read: `count` when all
// bytes were read, less at the end of the file, -1 on an error.
int32_t _lread(FileHandle file, void* buffer, uint32_t count);

constexpr int SeekSet = 0;      // from the start of the file
constexpr int SeekCurrent = 1;  // from the current position

// Moves the file position; returns the new position, or -1 on an error. A position before the
// start of the file is an error that leaves the position unchanged. A position beyond 2^31 - 1
// cannot be returned: the position moves there all the same and the result is -1, so the reads
// that follow read nothing. A position behind the end of the file is allowed; reads there
// return 0.
int32_t _llseek(FileHandle file, int32_t offset, int origin);

// Closes the file. Returns 0, or a negative value on failure.
int32_t _lclose(FileHandle file);

// ---------------------------------------------------------------------------------------------
// Programs and messages

constexpr uint16_t SwShowNormal = 1;

// Starts `program` and returns without waiting for it. `commandLine` is the whole command line the
// program sees: it begins with `program` and one blank, and what follows is passed on unchanged
// as the program's arguments. The program file is the one named by `program`; the command line is
// never split at blanks to find it. Returns WinExecStarted or more when the program was started,
// and a value below it (a code that tells why, or 0) when it was not.
constexpr uint32_t WinExecStarted = 32;
uint32_t WinExec(const char* program, const char* commandLine, uint16_t show);

constexpr uint32_t MbOk = 0x0000;
constexpr uint32_t MbIconStop = 0x0010;
constexpr uint32_t MbSystemModal = 0x1000;

// Shows `text` with `caption` (nullptr: no caption) and returns once the user has closed it.
int MessageBox(Window owner, const char* text, const char* caption, uint32_t style);

// ---------------------------------------------------------------------------------------------
// DOS file layer, used to write extracted members.
//
// Every failing create, write, close, delete or rename stores its DOS error code in
// PendingIoError, replacing the code there, and returns false. Setting attributes and setting the
// date and time report through their result only. Nothing in this layer clears PendingIoError
// but TakeIoError.

constexpr uint16_t IoFileNotFound = 2;
constexpr uint16_t IoPathNotFound = 3;
constexpr uint16_t IoTooManyOpenFiles = 4;
constexpr uint16_t IoAccessDenied = 5;
constexpr uint16_t IoInvalidHandle = 6;
constexpr uint16_t IoNotSameDevice = 17;
constexpr uint16_t IoFileExists = 80;
constexpr uint16_t IoDiskWriteError = 101;  // a write that came up short (disk full)
constexpr uint16_t IoFileNotOpen = 103;

extern uint16_t PendingIoError;

// Returns PendingIoError and sets it to 0.
uint16_t TakeIoError();

// Longest path the file layer takes, terminating zero included.
constexpr uint32_t MaxPathSize = 260;

// A file record: handle, open state and the name it was created under.
struct DosFile {
    int32_t handle;
    bool open;
    char name[MaxPathSize];
};

constexpr uint16_t AttrReadOnly = 0x01;
constexpr uint16_t AttrHidden = 0x02;
constexpr uint16_t AttrSystem = 0x04;
constexpr uint16_t AttrArchive = 0x20;

// Creates `name` for writing with no attributes set and records it in `file`; an existing file is
// truncated. Fails on a read-only file, on a name that is a symbolic link or a directory, and on
// a name longer than the record holds.
bool DosCreate(DosFile& file, const char* name);
// Appends `count` bytes. A short write fails with IoDiskWriteError; a file not open with
// IoFileNotOpen. A count of 0 writes nothing and succeeds. The bytes may still be on their way
// when it returns (the buffer is the caller's again at once): a failure to write them is then
// reported by a later DosWrite of the file or by its DosClose.
bool DosWrite(DosFile& file, const void* buffer, uint16_t count);
// Closes the file; the content and the date and time are on disk once it reports success. The
// record is closed afterwards whatever the result.
bool DosClose(DosFile& file);
// Deletes a named file. Fails on a read-only file.
bool DosDelete(const char* name);
// Renames the file that `file` was created under to `newName`. Fails when `newName` exists.
bool DosRename(DosFile& file, const char* newName);
// Sets the DOS attributes of a named file; 0 clears read-only, hidden, system and archive.
bool DosSetAttributes(const char* name, uint16_t attributes);
// Sets the date and time that the open `file` carries once it is closed: DOS packed local time,
// the date in the high 16 bits and the time in the low 16 bits.
bool DosSetFileTime(DosFile& file, uint32_t dateTime);
// Ends the process with `code`.
[[noreturn]] void DosTerminate(uint8_t code);

// ---------------------------------------------------------------------------------------------
// Memory

// Returns a block of `size` bytes with no promised content. A request that cannot be met ends the
// process through FatalRuntimeError with RuntimeErrorOutOfMemory: the result is never null.
void* AllocMem(uint32_t size);
void FreeMem(void* block, uint32_t size);

// ---------------------------------------------------------------------------------------------
// Fatal run-time error

constexpr uint16_t RuntimeErrorOutOfMemory = 203;

// Shows "Runtime error CCC at SSSS:OOOO." in a system-modal box with the stop icon and ends the
// process with the code's low 8 bits. `place` names where the error arose: the segment in its high
// 16 bits, the offset in its low 16 bits. Nothing is closed first.
[[noreturn]] void FatalRuntimeError(uint16_t code, uint32_t place);

// Fills `text` (at least RuntimeErrorTextSize bytes) with the report of FatalRuntimeError.
constexpr uint32_t RuntimeErrorTextSize = 32;
void FormatRuntimeError(char* text, uint16_t code, uint32_t place);

}  // namespace host

#endif  // QV_HOST_HOST_H
