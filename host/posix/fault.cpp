// SPDX-License-Identifier: MIT
// The fault-injection state of the test build of the POSIX backend.
#include "host/posix/fault.h"

#include <errno.h>

#include "host/posix/internal.h"

namespace host {

namespace {

struct ServiceState {
    int calls;
    int systemCalls;
    int failAt;  // the call number that fails; 0: none armed
    fault::Kind kind;
    int error;
};

ServiceState States[fault::ServiceCount];

ServiceState& StateOf(fault::Service s) {
    return States[static_cast<int>(s)];
}

}  // namespace

namespace fault {

void Arm(Service s, int n, Kind k, int error) {
    ServiceState& state = StateOf(s);
    state.failAt = n > 0 ? state.calls + n : 0;
    state.kind = k;
    state.error = error;
}

void Disarm() {
    for (ServiceState& state : States) state.failAt = 0;
}

int Count(Service s) {
    return StateOf(s).calls;
}

int SystemCalls(Service s) {
    return StateOf(s).systemCalls;
}

void Reset() {
    for (ServiceState& state : States) state = ServiceState{};
}

}  // namespace fault

namespace posix {

Injection Inject(fault::Service s) {
    ServiceState& state = StateOf(s);
    ++state.calls;
    if (state.failAt == 0 || state.calls != state.failAt) return {false, fault::Kind::Fail, 0};
    state.failAt = 0;
    return {true, state.kind, state.error};
}

void NoteSystemCall(fault::Service s) {
    ++StateOf(s).systemCalls;
}

}  // namespace posix

}  // namespace host
