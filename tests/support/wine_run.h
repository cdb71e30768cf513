// SPDX-License-Identifier: MIT
// Runs of Windows programs under wine for the launchers' tests: the settings file the build writes
// beside a test program, Windows paths as wine shows them, the Windows directory of the wine
// prefix, and a run through the box watcher on a virtual display.
#ifndef QV_TESTS_SUPPORT_WINE_RUN_H
#define QV_TESTS_SUPPORT_WINE_RUN_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/writer/writer.h"

namespace winerun {

// The setting `name` of the build's settings file `configFile` (one NAME=value a line), which the
// environment can override. Loading the file also sets its variables (the wine ones among them)
// for the runs; empty when the setting is unknown.
std::string Setting(const char* configFile, const char* name);

std::string Upper(std::string text);

// The Windows form of a path of this machine, as wine's drive Z: shows it.
std::string WindowsPath(const std::filesystem::path& path);

// The ANSI (Windows-1252) bytes of a UTF-8 path whose characters lie below U+0100, as a Windows
// program sees the path.
std::string AnsiOf(const std::string& utf8);

// `text` quoted for sh.
std::string Quoted(const std::string& text);

// The Windows directory of the wine prefix (WINEPREFIX, set by loading the settings).
std::filesystem::path WindowsDir();

// A file of the Windows directory, found as wine finds it: without regard to case.
std::filesystem::path InWindowsDir(const std::string& name);

// Takes away what earlier runs left in the Windows directory: the setup program, the launcher's
// temporary file and the records of the recording setup program, read-only or not.
void CleanWindowsDir();

// A message box the watcher saw.
struct Box {
    std::string caption;
    std::string text;
    bool operator==(const Box&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Box& box);

// How to run a program through the box watcher.
struct Watched {
    std::filesystem::path watcher;         // boxwatch.exe
    std::vector<std::string> options;      // the watcher's own, before its time
    int seconds = 60;                      // how long the watcher lets the program run
    std::filesystem::path program;         // a path of this machine
    std::vector<std::string> arguments;    // the program's
    std::vector<std::string> environment;  // "NAME=value" for wine's run alone
};

struct WineRun {
    std::vector<Box> boxes;
    int exitCode = -1;           // the last program's to end, as the watcher saw it
    std::vector<int> exitCodes;  // every program's, in the order they ended
    std::string output;          // all that the run wrote
};

// Runs `how.program` under wine (QV_WINE; the settings loaded) through the box watcher, every
// process of the run under one virtual display (xvfb-run, QV_XVFB_RUN; wine's desktop binds to the
// display of the wineserver's first client), and waits until every process it started has ended
// (QV_WINESERVER -w); the whole run is bounded in time. Now and then wine fails to start the
// watcher at all (it prints why and nothing of the watcher's); that run is made again. A run the
// watcher has seen is never repeated. `otherLine`, when given, sees each line of the kept run that
// is not the watcher's, in order, without its Windows line end.
WineRun RunUnderWine(const Watched& how,
                     const std::function<void(const std::string& line)>& otherLine = {});

// The members of the installers the runs make: the setup program, stored in a folder with its
// time, and a file beside it.
extern const uint32_t SetupDateTime;
writer::Member SetupMember(const testsupport::Bytes& data, bool compressed = true);
writer::Member OtherMember();

// The setup member of a fixture installer (its file-name part "_QVSETUP.EXE", in any case), or
// null when it has none.
const testsupport::FixtureMember* FixtureSetupMember(const testsupport::Fixture& fixture);

}  // namespace winerun

#endif
