# SPDX-License-Identifier: MIT
# The freestanding core, stated once for every build of it: the host build (qvcore and the codec's
# object libraries, codec/CMakeLists.txt), the native Windows images (host/win32) and the 16-bit
# image (host/win16).
#
#   QV_CODEC_DECODER_SOURCES     the block decoder's portable path (codec/*.cpp but the compressor
#                                and the *_x86* files)
#   QV_CODEC_X86_SOURCES         its x86 paths (codec/*_x86*.cpp), chosen at run time
#   QV_CODEC_X86                 whether this build compiles them (then QV_DECODER_X86=1 is defined
#                                for every target); the images never do: they have no room
#   QV_CODEC_SOURCES             the decoder as this build compiles it
#   QV_CODEC_COMPRESSOR_SOURCES  the block compressor (hosted: the library and the tools' writer)
#   QV_READER_SOURCES            the launcher's archive reader (archive/*.cpp)
#   QV_LAUNCHER_SOURCES          the launcher (launcher/*.cpp)
#   QV_CORE_SOURCES              the core as every image builds it: the portable decoder, the
#                                reader and the launcher, in this order (the order of the link)
#   QV_CORE_HEADERS              the headers they include, host/host.h among them
#   QV_FREESTANDING_FLAGS        freestanding C++: no exceptions, no RTTI, no C++ runtime, no
#                                unwind tables
#   QV_DECODER_CODE_FLAGS        the decoder's code alignment in the host build (see below)
#   QV_ARCHIVE_OFFSET            where the archive starts behind a launcher's image, read from the
#                                format's one statement (EmbeddedArchiveOffset in codec/format.h)
#
# qv_core_flags(TARGET) gives a target of the core the strict warnings and the freestanding flags.

set(QV_FREESTANDING_FLAGS -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables -fno-unwind-tables)

function(qv_core_flags target)
  target_compile_options(${target} PRIVATE ${QV_STRICT_WARNINGS} ${QV_FREESTANDING_FLAGS})
endfunction()

# The block decoder's translation units: every function starts on a 64-byte boundary, so that its
# loops lie the same way against the processor's fetch blocks wherever the linker places it (its
# speed moved by 5 % with the code linked before it). Builds for size (the Windows launchers)
# compile these files themselves without it.
set(QV_DECODER_CODE_FLAGS -falign-functions=64)

# ---- sources ------------------------------------------------------------------------------
set(QV_CODEC_COMPRESSOR_SOURCES ${CMAKE_SOURCE_DIR}/codec/lzss.cpp)
file(GLOB QV_CODEC_X86_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/codec/*.cpp)
list(REMOVE_ITEM QV_CODEC_X86_SOURCES ${QV_CODEC_COMPRESSOR_SOURCES})
set(QV_CODEC_DECODER_SOURCES ${QV_CODEC_X86_SOURCES})
list(FILTER QV_CODEC_X86_SOURCES INCLUDE REGEX "_x86[^/]*\\.cpp$")
list(FILTER QV_CODEC_DECODER_SOURCES EXCLUDE REGEX "_x86[^/]*\\.cpp$")

# The x86 paths are part of every host build of the decoder on x86; a build that leaves those
# files out (the images) leaves the definition out too.
set(QV_CODEC_SOURCES ${QV_CODEC_DECODER_SOURCES})
set(QV_CODEC_X86 OFF)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  set(QV_CODEC_X86 ON)
  list(APPEND QV_CODEC_SOURCES ${QV_CODEC_X86_SOURCES})
  add_compile_definitions(QV_DECODER_X86=1)
endif()

file(GLOB QV_READER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/archive/*.cpp)
file(GLOB QV_LAUNCHER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/launcher/*.cpp)
set(QV_CORE_SOURCES ${QV_CODEC_DECODER_SOURCES} ${QV_READER_SOURCES} ${QV_LAUNCHER_SOURCES})
file(GLOB QV_CORE_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/codec/*.h
     ${CMAKE_SOURCE_DIR}/archive/*.h ${CMAKE_SOURCE_DIR}/launcher/*.h ${CMAKE_SOURCE_DIR}/host/*.h)

# ---- the archive offset ---------------------------------------------------------------------
file(STRINGS ${CMAKE_SOURCE_DIR}/codec/format.h offset_line
     REGEX "^constexpr int32_t EmbeddedArchiveOffset = [0-9]+;")
string(REGEX REPLACE "^.* = ([0-9]+).*$" "\\1" QV_ARCHIVE_OFFSET "${offset_line}")
if(NOT QV_ARCHIVE_OFFSET MATCHES "^[0-9]+$")
  message(FATAL_ERROR "no EmbeddedArchiveOffset in codec/format.h")
endif()
unset(offset_line)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/codec/format.h)
