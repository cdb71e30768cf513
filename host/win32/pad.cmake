# SPDX-License-Identifier: MIT
# Reports the size of a linked launcher image and pads it with zeros to the archive offset, so that
# an archive appended behind the padded file starts exactly there.
#   IMAGE   the linked image, padded in place
#   LIMIT   the archive offset
#   NAME    what to call the launcher in the report
#
# The image grows in whole file-alignment steps of a section, so the report also tells how much
# of each section's room in the file its content fills.
cmake_policy(VERSION 3.20)

# Reads the little-endian unsigned value of `width` bytes at `offset` of IMAGE into `out`.
function(read_le out offset width)
  file(READ "${IMAGE}" hex OFFSET ${offset} LIMIT ${width} HEX)
  set(value "")
  math(EXPR last "${width} - 1")
  foreach(i RANGE ${last} 0 -1)
    math(EXPR at "${i} * 2")
    string(SUBSTRING "${hex}" ${at} 2 byte)
    string(APPEND value "${byte}")
  endforeach()
  math(EXPR value "0x${value}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

file(SIZE "${IMAGE}" size)
read_le(header 60 4)
math(EXPR field "${header} + 6")
read_le(sections ${field} 2)
math(EXPR field "${header} + 20")
read_le(optional_size ${field} 2)
math(EXPR table "${header} + 24 + ${optional_size}")
set(room "")
math(EXPR last "${sections} - 1")
foreach(i RANGE 0 ${last})
  math(EXPR entry "${table} + 40 * ${i}")
  file(READ "${IMAGE}" name_hex OFFSET ${entry} LIMIT 8 HEX)
  set(section_name "")
  foreach(at RANGE 0 14 2)
    string(SUBSTRING "${name_hex}" ${at} 2 byte)
    if(byte STREQUAL "00")
      break()
    endif()
    math(EXPR code "0x${byte}")
    string(ASCII ${code} char)
    string(APPEND section_name "${char}")
  endforeach()
  math(EXPR field "${entry} + 8")
  read_le(used ${field} 4)
  math(EXPR field "${entry} + 16")
  read_le(raw ${field} 4)
  if(raw GREATER 0)
    list(APPEND room "${section_name} ${used} of ${raw}")
  endif()
endforeach()
list(JOIN room ", " room)

if(size GREATER LIMIT)
  math(EXPR over "${size} - ${LIMIT}")
  message(WARNING "${NAME}: image ${size} bytes, ${over} bytes over the archive offset ${LIMIT} "
                  "(sections ${room}); left unpadded, so an archive behind it would not start at "
                  "${LIMIT}")
  return()
endif()
message(STATUS "${NAME}: image ${size} bytes, padded to ${LIMIT} (sections ${room})")
execute_process(COMMAND truncate -s "${LIMIT}" "${IMAGE}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NAME}: cannot pad ${IMAGE}")
endif()
