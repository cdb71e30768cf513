# SPDX-License-Identifier: MIT
# qv_add_subdirectories(NAME...): adds the named folders of the current source directory, in
# order. A folder there with a CMakeLists.txt that the list leaves out stops the configuration,
# so that nothing goes unbuilt without a word.
function(qv_add_subdirectories)
  foreach(name ${ARGN})
    add_subdirectory(${name})
  endforeach()
  file(GLOB present RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(file ${present})
    get_filename_component(name ${file} DIRECTORY)
    if(NOT name IN_LIST ARGN)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${name} has a CMakeLists.txt but is not "
                          "in the list of folders in ${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endforeach()
endfunction()
