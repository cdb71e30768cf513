// SPDX-License-Identifier: MIT
// qv_fault_launcher: qvlaunch built on the fault-injection build of the POSIX host, for tests.
// Usage as qvlaunch. Environment:
//   QV_FAULT=SERVICE:N[:short]  the N-th call of SERVICE (Create, Write, Close, Delete, Rename,
//                               Read, Seek, Alloc, Open) after start-up fails; ":short" makes a
//                               write come up short instead
//   QV_FAULT_COUNTS=FILE        after the main flow, FILE gets one line "SERVICE COUNT" per
//                               service (not written when the process ends on a fatal error)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host.h"
#include "host/posix/fault.h"
#include "host/posix/task.h"
#include "launcher/launcher.h"

namespace {

using host::fault::Service;

constexpr const char* ServiceNames[] = {"Create", "Write", "Close", "Delete", "Rename",
                                        "Read",   "Seek",  "Alloc", "Open"};
static_assert(sizeof ServiceNames / sizeof ServiceNames[0] == host::fault::ServiceCount);

bool ArmFromSpec(const std::string& spec) {
    size_t colon = spec.find(':');
    if (colon == std::string::npos) return false;
    std::string name = spec.substr(0, colon);
    std::string rest = spec.substr(colon + 1);
    bool shortWrite = false;
    size_t second = rest.find(':');
    if (second != std::string::npos) {
        if (rest.substr(second + 1) != "short") return false;
        shortWrite = true;
        rest = rest.substr(0, second);
    }
    int n = std::atoi(rest.c_str());
    for (int s = 0; s < host::fault::ServiceCount; ++s) {
        if (name == ServiceNames[s] && n > 0) {
            host::fault::Arm(static_cast<Service>(s), n,
                             shortWrite ? host::fault::Kind::ShortWrite : host::fault::Kind::Fail);
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    host::posix::StartTask(argc, argv);
    host::fault::Reset();
    if (const char* spec = std::getenv("QV_FAULT")) {
        if (!ArmFromSpec(spec)) {
            std::fprintf(stderr, "qv_fault_launcher: bad QV_FAULT '%s'\n", spec);
            return 2;
        }
    }
    uint8_t code = launcher::LauncherTask();
    if (const char* counts = std::getenv("QV_FAULT_COUNTS")) {
        if (FILE* out = std::fopen(counts, "w")) {
            for (int s = 0; s < host::fault::ServiceCount; ++s) {
                std::fprintf(out, "%s %d\n", ServiceNames[s],
                             host::fault::Count(static_cast<Service>(s)));
            }
            std::fclose(out);
        }
    }
    host::DosTerminate(code);
}
