# Prints examples/sample.bmp on the host's simulated PC-98 machine, then draws what the printer
# received as a PNG picture and says where both went. Run through the print-sample target.
set(stream "${BINARY_DIR}/sample.prn")
set(picture "${BINARY_DIR}/sample.png")
file(REMOVE "${stream}" "${picture}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "VOLTENA_PRINTER=${stream}" "${VOLTENA}" "${SOURCE_DIR}/examples/sample.bmp"
  RESULT_VARIABLE status)
file(SIZE "${stream}" stream_size)
message("\nvoltena ended with status ${status}; the printer received ${stream_size} bytes, now in ${stream}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the sample did not print")
endif()

execute_process(COMMAND "${VOLTENA_PREVIEW}" "${stream}" "${picture}" RESULT_VARIABLE preview_status)
if(NOT preview_status EQUAL 0)
  message(FATAL_ERROR "voltena-preview found the printed stream wanting (status ${preview_status})")
endif()
message("What the printer would draw is in ${picture}")
