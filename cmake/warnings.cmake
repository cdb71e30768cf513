# SPDX-License-Identifier: MIT
# Warning and code-generation flags per directory: strict for the core, ordinary for the rest.

set(QV_COMMON_WARNINGS -Wall -Wextra)
if(QV_WERROR)
  list(APPEND QV_COMMON_WARNINGS -Werror)
endif()

set(QV_STRICT_WARNINGS ${QV_COMMON_WARNINGS} -Wconversion -Wsign-conversion -Wshadow
    -Wold-style-cast -Wundef)

# Freestanding C++: no exceptions, no RTTI, no C++ runtime, no unwind tables.
set(QV_FREESTANDING_FLAGS -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables -fno-unwind-tables)

function(qv_core_flags target)
  target_compile_options(${target} PRIVATE ${QV_STRICT_WARNINGS} ${QV_FREESTANDING_FLAGS})
endfunction()

function(qv_strict_flags target)
  target_compile_options(${target} PRIVATE ${QV_STRICT_WARNINGS})
endfunction()

function(qv_tool_flags target)
  target_compile_options(${target} PRIVATE ${QV_COMMON_WARNINGS})
endfunction()

# The block decoder's translation units: every function starts on a 64-byte boundary, so that its
# loops lie the same way against the processor's fetch blocks wherever the linker places it (its
# speed moved by 5 % with the code linked before it). Builds for size (the Windows launchers)
# compile these files themselves without it.
set(QV_DECODER_CODE_FLAGS -falign-functions=64)
