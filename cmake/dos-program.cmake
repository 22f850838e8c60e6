# The host build's tests run VOLTENA.COM on emulated processors and in DOSBox, and the Debian
# package carries it (cmake/packaging.cmake includes this file when the tests are off): the DOS
# program is built beside them, from the same sources, by its own toolchain in a build tree of
# its own.
include(ExternalProject)
set(VOLTENA_DOS_BINARY_DIR ${PROJECT_BINARY_DIR}/dos)
set(VOLTENA_COM ${VOLTENA_DOS_BINARY_DIR}/VOLTENA.COM)
ExternalProject_Add(voltena_dos
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${VOLTENA_DOS_BINARY_DIR}
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/dos-toolchain.cmake
             -DCMAKE_BUILD_TYPE=Release -DVOLTENA_PLATFORM=dos
             -DVOLTENA_DOS_TEST_HELPERS=${BUILD_TESTING}
             -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${VOLTENA_COM}
  USES_TERMINAL_BUILD OFF)
