// qvlaunch: the setup launcher on this system. Usage: qvlaunch [PROGRAM [ARG...]], where PROGRAM
// is the launcher file to act as (the running executable when none is given).
#include "host/host.h"
#include "host/posix/task.h"
#include "launcher/launcher.h"

int main(int argc, char** argv) {
    host::posix::StartTask(argc, argv);
    host::DosTerminate(launcher::LauncherTask());
}
