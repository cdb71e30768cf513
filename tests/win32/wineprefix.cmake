# Makes the wine prefix PREFIX unless it is there already. Wine is kept quiet and kept from
# offering to install its .NET and HTML engines; the whole set-up is bounded in time. A program
# that crashes just ends: no debugger is started to wait for someone.
set(ENV{WINEPREFIX} "${PREFIX}")
set(ENV{WINEDEBUG} "-all")
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=;winedbg.exe=d")
if(EXISTS "${PREFIX}/system.reg" AND EXISTS "${PREFIX}/drive_c/windows")
  return()
endif()
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND timeout -k 10 300 "${WINEBOOT}" -i RESULT_VARIABLE result)
execute_process(COMMAND timeout -k 10 60 "${WINESERVER}" -w)
if(NOT result EQUAL 0 OR NOT EXISTS "${PREFIX}/system.reg")
  file(REMOVE_RECURSE "${PREFIX}")
  message(FATAL_ERROR "wineboot could not make the prefix ${PREFIX} (result ${result})")
endif()
