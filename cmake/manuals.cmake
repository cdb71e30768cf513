# SPDX-License-Identifier: MIT
# qv_install_manual(PAGE...): installs each manual page (docs/NAME.SECTION) with the project's
# version as the source field of its .TH line ("Quorvane 1.0.0"), so that man shows which release
# it describes. The pages are written into the build tree at configure time.
function(qv_install_manual)
  include(GNUInstallDirs)
  foreach(page ${ARGN})
    get_filename_component(name ${page} NAME)
    string(REGEX MATCH "[0-9]$" section "${name}")
    file(READ ${page} text)
    string(REGEX REPLACE "(\\.TH [^ ]+ [0-9]+ \"[^\"]*\") \"[^\"]*\""
                         "\\1 \"Quorvane ${PROJECT_VERSION}\"" text "${text}")
    set(out ${CMAKE_BINARY_DIR}/man/${name})
    set(old "")
    if(EXISTS ${out})
      file(READ ${out} old)
    endif()
    if(NOT old STREQUAL text)
      file(WRITE ${out} "${text}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT programs)
  endforeach()
endfunction()
