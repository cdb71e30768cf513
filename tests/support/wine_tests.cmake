# SPDX-License-Identifier: MIT
# What the launchers' tests under wine share: the programs that run them, Windows test programs
# built with the C runtime, the one wine prefix, and a test program with its settings file.
include_guard(DIRECTORY)

find_program(QV_WINE wine)
find_program(QV_WINESERVER wineserver)
find_program(QV_WINEBOOT wineboot)
find_program(QV_XVFB_RUN xvfb-run)
# A 32-bit wine has its own loader beside the 64-bit one.
find_program(QV_WINE32_LOADER wine PATHS /usr/lib/wine /usr/lib/i386-linux-gnu/wine
             NO_DEFAULT_PATH)

# The wine prefix of every run, inside the build tree. Its Windows directory is shared: each test
# that uses it holds the lock qv_wineprefix.
set(QV_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)

# qv_add_windows_test_program(EXE COMPILER SUBSYSTEM SOURCE COMMENT): builds EXE from SOURCE with
# the cross compiler COMPILER, statically, for the subsystem (-mconsole or -mwindows).
function(qv_add_windows_test_program exe compiler subsystem source comment)
  add_custom_command(
    OUTPUT ${exe}
    COMMAND ${compiler} -std=c++20 -O2 -Wall -Wextra -static ${subsystem} ${source} -o ${exe}
    DEPENDS ${source}
    COMMENT "${comment}"
    VERBATIM)
endfunction()

# qv_add_wine_tests(NAME SOURCES ... LIBS ... CONFIG_DEFINE MACRO SETTINGS NAME=value ... TZ ZONE
#                   FIXTURE NAME TIMEOUT SECONDS): the GoogleTest program NAME, whose tests hold
# the prefix's lock and need the fixture that makes the prefix. What the tests need to know goes
# into a file beside them (discovered tests take no list of variables), named to them by the
# macro CONFIG_DEFINE: the fixtures, the built programs, SETTINGS, wine's programs and variables,
# and TZ as the time zone of the runs.
function(qv_add_wine_tests name)
  cmake_parse_arguments(ARG "" "CONFIG_DEFINE;TZ;FIXTURE;TIMEOUT" "SOURCES;LIBS;SETTINGS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qvwinerun qvtestsupport GTest::gtest
                        GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  qv_tool_flags(${name})

  set(config ${CMAKE_CURRENT_BINARY_DIR}/${name}.cfg)
  list(JOIN ARG_SETTINGS "\n" settings)
  file(GENERATE OUTPUT ${config} CONTENT
"QV_FIXTURES=${QV_FIXTURES_DIR}
QV_BIN=${CMAKE_BINARY_DIR}/bin
${settings}
QV_WINE=${QV_WINE}
QV_WINESERVER=${QV_WINESERVER}
QV_XVFB_RUN=${QV_XVFB_RUN}
WINEPREFIX=${QV_WINE_PREFIX}
WINEDEBUG=-all
WINEDLLOVERRIDES=mscoree,mshtml=;winedbg.exe=d
TZ=${ARG_TZ}
")
  target_compile_definitions(${name} PRIVATE ${ARG_CONFIG_DEFINE}="${config}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES RESOURCE_LOCK qv_wineprefix FIXTURES_REQUIRED ${ARG_FIXTURE} TIMEOUT ${ARG_TIMEOUT})
endfunction()

# qv_add_wineprefix_test(NAME FIXTURE): the test NAME that makes the wine prefix, once, before the
# first test that needs FIXTURE.
function(qv_add_wineprefix_test name fixture)
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -DPREFIX=${QV_WINE_PREFIX} -DWINE=${QV_WINE}
                   -DWINEBOOT=${QV_WINEBOOT} -DWINESERVER=${QV_WINESERVER}
                   -P ${CMAKE_SOURCE_DIR}/tests/win32/wineprefix.cmake)
  set_tests_properties(${name} PROPERTIES FIXTURES_SETUP ${fixture} RESOURCE_LOCK qv_wineprefix
                       TIMEOUT 400)
endfunction()
