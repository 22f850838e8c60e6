# Runs the print job fuzzer for VOLTENA_FUZZ_SECONDS seconds (60 unless set) on a fresh working
# corpus started from the seeds. Inputs that crash, leak, hang or break an invariant are kept in
# WORK/findings; any of them fails the run.
set(seconds 60)
if(DEFINED ENV{VOLTENA_FUZZ_SECONDS} AND NOT "$ENV{VOLTENA_FUZZ_SECONDS}" STREQUAL "")
  set(seconds "$ENV{VOLTENA_FUZZ_SECONDS}")
endif()
if(NOT seconds MATCHES "^[0-9]+$" OR seconds EQUAL 0)
  message(FATAL_ERROR "VOLTENA_FUZZ_SECONDS must be a whole number of seconds above 0, not '${seconds}'")
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/corpus" "${WORK}/findings")
math(EXPR limit "${seconds} + 300")
# The longest input (8 KiB unless MAX_LEN says), and the largest single allocation when
# MALLOC_LIMIT_MB says.
if(NOT DEFINED MAX_LEN)
  set(MAX_LEN 8192)
endif()
set(malloc_limit)
if(DEFINED MALLOC_LIMIT_MB)
  set(malloc_limit -malloc_limit_mb=${MALLOC_LIMIT_MB})
endif()
# The print job's inputs are up to 8 KiB: two rows of the widest picture, and more than one fill
# of the job's file buffer. Larger ones add printing time, not paths.
execute_process(
  COMMAND "${FUZZER}" -max_total_time=${seconds} -max_len=${MAX_LEN} -timeout=20 -rss_limit_mb=2048 ${malloc_limit}
          -print_final_stats=1
          -artifact_prefix=${WORK}/findings/ "${WORK}/corpus" "${SEEDS}"
  RESULT_VARIABLE status
  TIMEOUT ${limit})
file(GLOB findings "${WORK}/findings/*")
if(NOT status EQUAL 0 OR findings)
  list(JOIN findings "\n  " kept)
  message(FATAL_ERROR "The fuzzer ended with '${status}'. Inputs kept:\n  ${kept}\n"
                      "Run one again with: ${FUZZER} FILE")
endif()
