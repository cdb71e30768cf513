// SPDX-License-Identifier: MIT
// The platform services on the Windows 3.x API and DOS, for the 16-bit launcher.
//
// The 32-bit code reaches Windows through QvCall16 (start.asm) with Pascal arguments. A pointer
// handed to Windows becomes a far pointer through one of the two scratch selectors, set onto the
// buffer's linear address first: a 16-bit function sees 64 KiB from there, so a buffer anywhere
// in the arena, across the 64 KiB line or above it, reaches it whole.
//
// DOS sees names in the OEM character set: every name goes to DOS converted by AnsiToOem, and
// whole: nothing is cut, DOS refuses a path it cannot take. Windows 3.x has short (8.3) names
// only, and the paths it gives (GetModuleFileName, GetWindowsDirectory) are in that form.
#include "host/host.h"

extern "C" {
uint32_t QvCall16(uint32_t target, uint32_t count, const uint16_t* words);

extern uint32_t QvInstance, QvDos16, QvArenaBase;
extern uint16_t QvScratch[2];
extern uint32_t QvImport_MessageBox, QvImport_GetWindowsDirectory, QvImport_GetModuleFileName,
    QvImport_OpenFile, QvImport__lclose, QvImport__lread, QvImport__llseek, QvImport_WinExec,
    QvImport_SetSelectorBase, QvImport_AnsiUpper, QvImport_AnsiToOem, QvImport_OemToAnsi;
extern char QvHeapStart[], QvArenaEnd[];
}

namespace host {

namespace {

template <unsigned N>
uint32_t Call(uint32_t target, const uint16_t (&words)[N]) {
    return QvCall16(target, N, words);
}

uint16_t Low(uint32_t value) {
    return static_cast<uint16_t>(value);
}

uint16_t High(uint32_t value) {
    return static_cast<uint16_t>(value >> 16);
}

// The selector of a far pointer (offset 0) to `buffer`, through scratch selector `which`.
uint16_t Far(const void* buffer, int which) {
    uint16_t selector = QvScratch[which];
    uint32_t base = QvArenaBase + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer));
    Call(QvImport_SetSelectorBase, {selector, High(base), Low(base)});
    return selector;
}

// INT 21h with AX, BX, CX, DX and DS:DX and ES:DI onto `name` and `other`. Returns AX, or -1
// with the DOS error code in `error` when DOS reports one.
int32_t Dos(uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx, const void* name = nullptr,
            const void* other = nullptr, uint16_t* error = nullptr) {
    uint16_t ds = name != nullptr ? Far(name, 0) : 0;
    uint16_t es = other != nullptr ? Far(other, 1) : 0;
    uint32_t result = Call(QvDos16, {ax, bx, cx, dx, ds, 0, es});
    if (High(result) == 0) return Low(result);
    if (error != nullptr) *error = Low(result);
    return -1;
}

constexpr uint16_t DosCreateFile = 0x3C00;
constexpr uint16_t DosCloseFile = 0x3E00;
constexpr uint16_t DosWriteFile = 0x4000;
constexpr uint16_t DosDeleteFile = 0x4100;
constexpr uint16_t DosSetAttributesOf = 0x4301;
constexpr uint16_t DosRenameFile = 0x5600;
constexpr uint16_t DosSetStamp = 0x5701;
constexpr uint16_t DosExit = 0x4C00;

// The OEM form of a name for DOS, converted in place by AnsiToOem; false when it does not fit
// the file layer.
bool OemName(char* out, const char* name) {
    for (uint32_t i = 0; i < MaxPathSize; ++i) {
        out[i] = name[i];
        if (name[i] == '\0') {
            uint16_t selector = Far(out, 0);
            Call(QvImport_AnsiToOem, {selector, 0, selector, 0});
            return true;
        }
    }
    return false;
}

char NameBuffer[MaxPathSize];  // the OEM form of a name given to a single DOS call

bool Fail(uint16_t code) {
    PendingIoError = code;
    return false;
}

// The Windows OFSTRUCT: its DOS error code at byte 2, the path after byte 8.
struct OpenFileRecord {
    uint8_t length;
    uint8_t fixedDisk;
    uint16_t errorCode;
    uint8_t reserved[4];
    char path[128];
};
OpenFileRecord OpenScratch;

char* HeapTop = QvHeapStart;

uint32_t Rounded(uint32_t size) {
    return (size + 3u) & ~3u;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Task start-up: done in 16 bits before the 32-bit code runs (start.asm), which ends the task
// with 255 when InitTask or InitApp fails.

int InitTask(TaskInfo& task) {
    task.instance = reinterpret_cast<Instance>(static_cast<uintptr_t>(QvInstance));
    task.showCommand = SwShowNormal;
    task.commandLine = "";
    return 1;
}

int WaitEvent(uint16_t) {
    return 1;
}

int InitApp(Instance instance) {
    return instance != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Paths of the system

uint32_t GetWindowsDirectory(char* buffer, uint32_t size) {
    return Low(Call(QvImport_GetWindowsDirectory, {Far(buffer, 0), 0, Low(size)}));
}

uint32_t GetModuleFileName(Instance instance, char* buffer, uint32_t size) {
    auto handle = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(instance));
    return Low(Call(QvImport_GetModuleFileName, {handle, Far(buffer, 0), 0, Low(size)}));
}

// ---------------------------------------------------------------------------------------------
// Character sets

void OemToAnsi(const char* source, char* destination) {
    Call(QvImport_OemToAnsi, {Far(source, 0), 0, Far(destination, 1), 0});
}

char* AnsiUpper(char* text) {
    Call(QvImport_AnsiUpper, {Far(text, 0), 0});
    return text;
}

// ---------------------------------------------------------------------------------------------
// Windows file services

FileHandle OpenFile(const char* name, OfStruct& scratch, uint16_t mode) {
    auto file = static_cast<int16_t>(
        Call(QvImport_OpenFile, {Far(name, 0), 0, Far(&OpenScratch, 1), 0, mode}));
    scratch.errorCode = file == -1 ? OpenScratch.errorCode : 0;
    return file;
}

int32_t _lread(FileHandle file, void* buffer, uint32_t count) {
    // Windows reads at most 65534 bytes a call; larger counts go in pieces.
    constexpr uint32_t Piece = 0x8000;
    auto* at = static_cast<char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        uint32_t want = count - done < Piece ? count - done : Piece;
        uint16_t got = Low(Call(
            QvImport__lread, {Low(static_cast<uint32_t>(file)), Far(at + done, 0), 0, Low(want)}));
        if (got == 0xFFFF) return -1;
        done += got;
        if (got < want) break;
    }
    return static_cast<int32_t>(done);
}

// DOS moves the position to any 32-bit place; one beyond 2^31 - 1 reads as a negative result,
// which is reported as -1 with the position moved all the same.
int32_t _llseek(FileHandle file, int32_t offset, int origin) {
    auto distance = static_cast<uint32_t>(offset);
    auto position = static_cast<int32_t>(
        Call(QvImport__llseek, {Low(static_cast<uint32_t>(file)), High(distance), Low(distance),
                                static_cast<uint16_t>(origin)}));
    return position < 0 ? -1 : position;
}

int32_t _lclose(FileHandle file) {
    return static_cast<int16_t>(Call(QvImport__lclose, {Low(static_cast<uint32_t>(file))}));
}

// ---------------------------------------------------------------------------------------------
// Programs and messages

// Windows 3.x takes the program from the command line, up to the first blank: its paths have no
// blanks, so that is `program`.
uint32_t WinExec(const char*, const char* commandLine, uint16_t show) {
    return Low(Call(QvImport_WinExec, {Far(commandLine, 0), 0, show}));
}

int MessageBox(Window, const char* text, const char* caption, uint32_t style) {
    // An empty caption shows none; Windows would put "Error" above a box without one.
    return static_cast<int16_t>(
        Call(QvImport_MessageBox,
             {0, Far(text, 0), 0, Far(caption != nullptr ? caption : "", 1), 0, Low(style)}));
}

// ---------------------------------------------------------------------------------------------
// DOS file layer

bool DosCreate(DosFile& file, const char* name) {
    file.open = false;
    if (!OemName(file.name, name)) return Fail(IoPathNotFound);
    uint16_t error = 0;
    int32_t handle = Dos(DosCreateFile, 0, 0, 0, file.name, nullptr, &error);
    if (handle < 0) return Fail(error);
    file.handle = handle;
    file.open = true;
    return true;
}

bool DosWrite(DosFile& file, const void* buffer, uint16_t count) {
    if (!file.open) return Fail(IoFileNotOpen);
    if (count == 0) return true;
    uint16_t error = 0;
    int32_t written = Dos(DosWriteFile, Low(static_cast<uint32_t>(file.handle)), count, 0, buffer,
                          nullptr, &error);
    if (written < 0) return Fail(error);
    return written == count || Fail(IoDiskWriteError);
}

bool DosClose(DosFile& file) {
    if (!file.open) return Fail(IoFileNotOpen);
    file.open = false;
    uint16_t error = 0;
    return Dos(DosCloseFile, Low(static_cast<uint32_t>(file.handle)), 0, 0, nullptr, nullptr,
               &error) >= 0 ||
           Fail(error);
}

bool DosDelete(const char* name) {
    if (!OemName(NameBuffer, name)) return Fail(IoPathNotFound);
    uint16_t error = 0;
    return Dos(DosDeleteFile, 0, 0, 0, NameBuffer, nullptr, &error) >= 0 || Fail(error);
}

bool DosRename(DosFile& file, const char* newName) {
    if (!OemName(NameBuffer, newName)) return Fail(IoPathNotFound);
    uint16_t error = 0;
    return Dos(DosRenameFile, 0, 0, 0, file.name, NameBuffer, &error) >= 0 || Fail(error);
}

bool DosSetAttributes(const char* name, uint16_t attributes) {
    if (!OemName(NameBuffer, name)) return false;
    return Dos(DosSetAttributesOf, 0, attributes, 0, NameBuffer) >= 0;
}

bool DosSetFileTime(DosFile& file, uint32_t dateTime) {
    if (!file.open) return false;
    return Dos(DosSetStamp, Low(static_cast<uint32_t>(file.handle)), Low(dateTime),
               High(dateTime)) >= 0;
}

void DosTerminate(uint8_t code) {
    Dos(static_cast<uint16_t>(DosExit | code), 0, 0, 0);
    __builtin_unreachable();
}

// ---------------------------------------------------------------------------------------------
// Memory: the heap of the arena, handed out from the bottom up; a freed block that is the
// newest one goes back, which is how the reader uses its blocks (a name copy per record looked
// at, the two work buffers per extraction).

__attribute__((noinline)) void* AllocMem(uint32_t size) {
    uint32_t need = Rounded(size);
    if (need < size || need > static_cast<uint32_t>(QvArenaEnd - HeapTop)) {
        // The place: the code segment and the offset of the request.
        auto caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
        FatalRuntimeError(RuntimeErrorOutOfMemory, 0x10000u | (caller & 0xFFFFu));
    }
    void* block = HeapTop;
    HeapTop += need;
    return block;
}

void FreeMem(void* block, uint32_t size) {
    if (static_cast<char*>(block) + Rounded(size) == HeapTop) HeapTop = static_cast<char*>(block);
}

// ---------------------------------------------------------------------------------------------
// Fatal run-time error

void FatalRuntimeError(uint16_t code, uint32_t place) {
    char text[RuntimeErrorTextSize];
    FormatRuntimeError(text, code, place);
    MessageBox(nullptr, text, nullptr, MbSystemModal | MbIconStop | MbOk);
    DosTerminate(static_cast<uint8_t>(code & 0xFFu));
}

}  // namespace host
