# SPDX-License-Identifier: MIT
# Warning flags per target: strict for the core and the library, ordinary for the rest. The
# freestanding flags of the core are in cmake/core.cmake.

set(QV_COMMON_WARNINGS -Wall -Wextra)
if(QV_WERROR)
  list(APPEND QV_COMMON_WARNINGS -Werror)
endif()

set(QV_STRICT_WARNINGS ${QV_COMMON_WARNINGS} -Wconversion -Wsign-conversion -Wshadow
    -Wold-style-cast -Wundef)

function(qv_strict_flags target)
  target_compile_options(${target} PRIVATE ${QV_STRICT_WARNINGS})
endfunction()

function(qv_tool_flags target)
  target_compile_options(${target} PRIVATE ${QV_COMMON_WARNINGS})
endfunction()
