// SPDX-License-Identifier: MIT
// Runs a program and answers its message boxes, for tests under wine.
//
//   boxwatch [--move-first] [--hold MS] [--copies N] SECONDS PROGRAM [ARGUMENT...]
//
// Starts PROGRAM (with the ARGUMENTs, each quoted) and, while it runs, watches for the visible
// top-level windows of its process. For each one it prints a line "box <caption>|<text>" (the text
// of its static controls), waits MS milliseconds (default 0) and presses OK. When the program has
// ended it prints "exit <code>". After SECONDS it ends the program, prints "timeout" and exits with
// 2, so a box that cannot be answered never hangs a test. --move-first starts the program suspended
// and renames its file (to PROGRAM.moved, renamed back at the end) before it runs, so that its own
// file is gone. --copies N starts N copies of PROGRAM at once and watches them all, printing an
// "exit <code>" line for each.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

struct TopSearch {
    DWORD processId;
    HWND found;
};

BOOL CALLBACK FindTopWindow(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<TopSearch*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == search->processId && IsWindowVisible(window)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK CollectStatics(HWND window, LPARAM param) {
    auto* text = reinterpret_cast<std::string*>(param);
    char className[64] = "";
    GetClassNameA(window, className, sizeof className);
    if (lstrcmpiA(className, "Static") == 0) {
        char buffer[1024] = "";
        if (GetWindowTextA(window, buffer, sizeof buffer) > 0) {
            if (!text->empty()) text->push_back('\n');
            *text += buffer;
        }
    }
    return TRUE;
}

int Usage() {
    fprintf(stderr,
            "usage: boxwatch [--move-first] [--hold MS] [--copies N] SECONDS PROGRAM "
            "[ARGUMENT...]\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    bool moveFirst = false;
    DWORD hold = 0;
    int copies = 1;
    int arg = 1;
    for (; arg < argc && strncmp(argv[arg], "--", 2) == 0; ++arg) {
        if (strcmp(argv[arg], "--move-first") == 0) {
            moveFirst = true;
        } else if (strcmp(argv[arg], "--hold") == 0 && arg + 1 < argc) {
            hold = static_cast<DWORD>(atoi(argv[++arg]));
        } else if (strcmp(argv[arg], "--copies") == 0 && arg + 1 < argc) {
            copies = atoi(argv[++arg]);
        } else {
            return Usage();
        }
    }
    if (argc - arg < 2) return Usage();
    DWORD seconds = static_cast<DWORD>(atoi(argv[arg]));
    std::string program = argv[arg + 1];
    std::string moved = program + ".moved";

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    std::vector<PROCESS_INFORMATION> processes(copies > 0 ? static_cast<size_t>(copies) : 1);
    std::string commandLine = "\"" + program + "\"";
    for (int i = arg + 2; i < argc; ++i) commandLine += std::string(" \"") + argv[i] + "\"";
    for (PROCESS_INFORMATION& process : processes) {
        std::string line = commandLine;
        if (!CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                            moveFirst ? CREATE_SUSPENDED : 0, nullptr, nullptr, &startup,
                            &process)) {
            printf("cannot start %s: error %lu\n", program.c_str(), GetLastError());
            return 3;
        }
    }
    PROCESS_INFORMATION& process = processes[0];
    if (moveFirst) {
        if (!MoveFileA(program.c_str(), moved.c_str())) {
            printf("cannot move %s: error %lu\n", program.c_str(), GetLastError());
            TerminateProcess(process.hProcess, 1);
            return 3;
        }
        ResumeThread(process.hThread);
    }

    DWORD deadline = GetTickCount() + seconds * 1000;
    int result = 0;
    std::vector<bool> ended(processes.size(), false);
    size_t running = processes.size();
    while (running > 0) {
        for (size_t i = 0; i < processes.size(); ++i) {
            if (ended[i] || WaitForSingleObject(processes[i].hProcess, 0) != WAIT_OBJECT_0) {
                continue;
            }
            DWORD code = 0;
            GetExitCodeProcess(processes[i].hProcess, &code);
            printf("exit %lu\n", code);
            ended[i] = true;
            --running;
        }
        if (running == 0) break;
        if (static_cast<LONG>(GetTickCount() - deadline) > 0) {
            for (size_t i = 0; i < processes.size(); ++i) {
                if (!ended[i]) TerminateProcess(processes[i].hProcess, 1);
            }
            printf("timeout\n");
            result = 2;
            break;
        }
        Sleep(50);
        for (size_t i = 0; i < processes.size(); ++i) {
            if (ended[i]) continue;
            TopSearch search{processes[i].dwProcessId, nullptr};
            EnumWindows(FindTopWindow, reinterpret_cast<LPARAM>(&search));
            if (search.found == nullptr) continue;
            Sleep(200);  // let the box finish laying itself out
            char caption[256] = "";
            GetWindowTextA(search.found, caption, sizeof caption);
            std::string text;
            EnumChildWindows(search.found, CollectStatics, reinterpret_cast<LPARAM>(&text));
            printf("box %s|%s\n", caption, text.c_str());
            fflush(stdout);
            if (hold != 0) Sleep(hold);
            PostMessageA(search.found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            while (IsWindow(search.found) && IsWindowVisible(search.found) &&
                   static_cast<LONG>(GetTickCount() - deadline) <= 0) {
                Sleep(50);
            }
        }
    }
    fflush(stdout);
    for (PROCESS_INFORMATION& each : processes) {
        CloseHandle(each.hThread);
        CloseHandle(each.hProcess);
    }
    if (moveFirst) MoveFileA(moved.c_str(), program.c_str());
    return result;
}
