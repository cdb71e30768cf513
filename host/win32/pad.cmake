# Reports the size of a linked launcher image and pads it with zeros to the archive offset, so that
# an archive appended behind the padded file starts exactly there.
#   IMAGE   the linked image, padded in place
#   LIMIT   the archive offset
#   NAME    what to call the launcher in the report
file(SIZE "${IMAGE}" size)
if(size GREATER LIMIT)
  math(EXPR over "${size} - ${LIMIT}")
  message(WARNING "${NAME}: image ${size} bytes, ${over} bytes over the archive offset ${LIMIT}; "
                  "left unpadded, so an archive behind it would not start at ${LIMIT}")
  return()
endif()
math(EXPR room "${LIMIT} - ${size}")
message(STATUS "${NAME}: image ${size} bytes (${room} to spare), padded to ${LIMIT}")
execute_process(COMMAND truncate -s "${LIMIT}" "${IMAGE}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NAME}: cannot pad ${IMAGE}")
endif()
