// SPDX-License-Identifier: MIT
// The setup launcher: task start-up and the main flow.
#ifndef QV_LAUNCHER_LAUNCHER_H
#define QV_LAUNCHER_LAUNCHER_H

#include <stdint.h>

#include "codec/format.h"

namespace launcher {

using format::EmbeddedArchiveOffset;
using format::SetupProgramName;
constexpr char SetupCaption[] = "Quorvane Setup";

constexpr uint8_t ExitOk = 0;
constexpr uint8_t ExitStartupFailed = 255;

// Runs the whole task: start-up, then the main flow. Returns the process's exit code; the caller
// ends the process with it. A memory request that cannot be met ends the process before that.
uint8_t LauncherTask();

}  // namespace launcher

#endif  // QV_LAUNCHER_LAUNCHER_H
