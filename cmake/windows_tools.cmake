# SPDX-License-Identifier: MIT
# qvarc.exe and quorvane.dll (with its import library) for 64-bit and 32-bit Windows, each built
# in a cross tree of its own inside this build (windows-x86_64/, windows-i686/) with the
# toolchain files in cmake/toolchains, when the mingw-w64 compilers are installed. The tests run
# them under wine beside the Linux programs. Each build of this tree brings them up to date.
include(ExternalProject)

set(QV_WINDOWS_TOOL_ARCHS "")
foreach(arch x86_64 i686)
  find_program(QV_MINGW_GCC_${arch} NAMES ${arch}-w64-mingw32-g++-posix ${arch}-w64-mingw32-g++)
  if(NOT QV_MINGW_GCC_${arch})
    message(STATUS "Windows tools: no ${arch}-w64-mingw32-g++, qvarc.exe for ${arch} not built")
    continue()
  endif()
  set(tree ${CMAKE_BINARY_DIR}/windows-${arch})
  ExternalProject_Add(qvwindows-${arch}
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${tree}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/toolchains/mingw-${arch}.cmake
               -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF -DQV_WINDOWS=OFF
               -DQV_WERROR=${QV_WERROR}
    # Its own parallel build: the jobs of the make above do not reach through cmake --build.
    BUILD_COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS
                  ${CMAKE_COMMAND} --build ${tree} --target qvarc quorvane qvlibcheck qvexample10
                  --parallel 3
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${tree}/bin/qvarc.exe ${tree}/bin/quorvane.dll ${tree}/bin/qvlibcheck.exe
                     ${tree}/bin/qvexample10.exe
    LOG_CONFIGURE ON LOG_OUTPUT_ON_FAILURE ON)
  set_property(GLOBAL APPEND PROPERTY QV_WINDOWS_TOOL_ARCHS ${arch})
endforeach()
