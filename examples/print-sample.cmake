# Prints examples/sample.bmp on the host's simulated PC-98 machine and says where the printer's
# byte stream went. Run through the print-sample target.
set(stream "${BINARY_DIR}/sample.prn")
file(REMOVE "${stream}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "VOLTENA_PRINTER=${stream}" "${VOLTENA}" "${SOURCE_DIR}/examples/sample.bmp"
  RESULT_VARIABLE status)
file(SIZE "${stream}" stream_size)
message("\nvoltena ended with status ${status}; the printer received ${stream_size} bytes, now in ${stream}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the sample did not print")
endif()
