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

// The messages of the four failures, one each.
constexpr char MessageOpenFailed[] = "Unable to open archive";
constexpr char MessageFindFailed[] = "Unable to find setup program";
constexpr char MessageExtractFailed[] = "Unable to extract setup program";
constexpr char MessageStartFailed[] = "Unable to start setup program";

constexpr uint8_t ExitOk = 0;
constexpr uint8_t ExitStartupFailed = 255;

// Runs the whole task: start-up, then the main flow. Returns the process's exit code; the caller
// ends the process with it. A memory request that cannot be met ends the process before that.
uint8_t LauncherTask();

}  // namespace launcher

#endif  // QV_LAUNCHER_LAUNCHER_H
