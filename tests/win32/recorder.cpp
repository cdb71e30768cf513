// SPDX-License-Identifier: MIT
// Stands in for the setup program in tests under wine: writes the command line it was started
// with into "qvrecord.txt" beside its own file, then exits. The record appears whole or not at
// all (it is written under another name first).
#include <windows.h>

#include <string.h>

int main() {
    char path[MAX_PATH + 16];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return 1;
    char* name = strrchr(path, '\\');
    if (name == nullptr) return 1;
    strcpy(name + 1, "qvrecord.new");
    char final[MAX_PATH + 16];
    strcpy(final, path);
    strcpy(strrchr(final, '\\') + 1, "qvrecord.txt");

    const char* line = GetCommandLineA();
    HANDLE file =
        CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    BOOL ok = WriteFile(file, line, static_cast<DWORD>(strlen(line)), &written, nullptr);
    CloseHandle(file);
    if (!ok) return 1;
    return MoveFileExA(path, final, MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
