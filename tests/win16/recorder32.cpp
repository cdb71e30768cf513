// SPDX-License-Identifier: MIT
// Stands in for the setup program that the 16-bit launcher starts, in tests under wine: a 32-bit
// program (wine starts those from a 16-bit task reliably). Writes into "qvrecord.txt" beside its
// own file the command line it was started with and, on a second line, the long form of the path
// after the command line's first blank (the launcher's own path, which Windows 3.x gives in its
// short form). The record appears whole or not at all (it is written under another name first).
#include <windows.h>

#include <string.h>

#include <string>

int main() {
    char path[MAX_PATH + 16];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return 1;
    std::string directory(path, strrchr(path, '\\') + 1);
    std::string temporary = directory + "qvrecord.new";
    std::string final = directory + "qvrecord.txt";

    std::string line = GetCommandLineA();
    std::string record = line + "\n";
    size_t blank = line.find(' ');
    if (blank != std::string::npos) {
        char full[1024] = "";
        DWORD got = GetLongPathNameA(line.c_str() + blank + 1, full, sizeof full);
        if (got > 0 && got < sizeof full) record += full;
    }
    HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    BOOL ok = WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    CloseHandle(file);
    if (!ok) return 1;
    return MoveFileExA(temporary.c_str(), final.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
