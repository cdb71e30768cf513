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
