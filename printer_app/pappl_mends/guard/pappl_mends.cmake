# How the program's mends of PAPPL are built and checked, from the one list in CMakeLists.txt,
# VOLTENA_PAPPL_MENDED_FUNCTIONS. A definition in the program takes the place of PAPPL's only where
# the library reaches the function through the dynamic linker: a call through its procedure
# linkage table (a JUMP_SLOT relocation naming it) or its address taken from the global offset
# table (GLOB_DAT), as Debian 12's libpappl 1.3.1 does for all of them. A libpappl linked with
# -Bsymbolic-functions binds every reference to its own functions inside itself, and another
# release may rename or stop calling one: either way the mends would stop applying without a
# word, so the build refuses such a library and the program refuses to start a server on one
# (pappl_mend_check.cpp).

# Run as a script (see the end), it keeps the project's rules.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# voltena_check_pappl_mends(VERSION LIBRARY): refuses, at configure time, a libpappl whose
# pkg-config version is not the proven release, or one that binds a mended function inside
# itself (no JUMP_SLOT or GLOB_DAT relocation naming it). Run as a script too (see the end), on
# altered copies of the library, by the tests.
function(voltena_check_pappl_mends version library_file)
  if(NOT version VERSION_EQUAL VOLTENA_PAPPL_PROVEN_VERSION)
    message(FATAL_ERROR "pkg-config finds PAPPL ${version}; the program mends faults of PAPPL "
                        "${VOLTENA_PAPPL_PROVEN_VERSION} by defining its functions, and those mends are proven on "
                        "${VOLTENA_PAPPL_PROVEN_VERSION} alone (Debian 12's libpappl-dev). Build against it.")
  endif()
  find_program(VOLTENA_OBJDUMP NAMES objdump HINTS ${CMAKE_OBJDUMP})
  if(NOT VOLTENA_OBJDUMP)
    message(FATAL_ERROR "objdump (Debian package binutils) is needed to check how libpappl calls the functions "
                        "the program mends: tools/install-build-deps installs it.")
  endif()
  file(REAL_PATH "${library_file}" library)
  execute_process(COMMAND ${VOLTENA_OBJDUMP} -R "${library}" OUTPUT_VARIABLE relocations ERROR_VARIABLE errors
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump -R ${library} failed: ${errors}")
  endif()
  set(unbound "")
  foreach(name IN LISTS VOLTENA_PAPPL_MENDED_FUNCTIONS)
    # R_<machine>_JUMP_SLOT (JMP_SLOT on some machines) or R_<machine>_GLOB_DAT; a versioned name
    # goes on with @.
    if(NOT relocations MATCHES "_(JUMP_SLOT|JMP_SLOT|GLOB_DAT)[ \t]+${name}(@[^\n]*)?\n")
      list(APPEND unbound ${name})
    endif()
  endforeach()
  if(unbound)
    list(JOIN unbound ", " unbound)
    message(FATAL_ERROR "${library} binds ${unbound} inside itself (no JUMP_SLOT or GLOB_DAT relocation: linked with "
                        "-Bsymbolic-functions, or not PAPPL ${VOLTENA_PAPPL_PROVEN_VERSION}): the program's "
                        "definitions would never be called and its mends of PAPPL would not apply. Build against "
                        "a libpappl that reaches them through the dynamic linker, as Debian 12's does.")
  endif()
  message(STATUS "libpappl ${version} (${library}) reaches every function the program mends through the dynamic linker")
endfunction()

# The libpappl pkg-config names, checked; configured again when the file changes (an upgrade).
function(voltena_check_linked_pappl)
  find_library(VOLTENA_PAPPL_LIBRARY NAMES pappl HINTS ${PAPPL_LIBRARY_DIRS} NO_DEFAULT_PATH)
  find_library(VOLTENA_PAPPL_LIBRARY NAMES pappl)
  if(NOT VOLTENA_PAPPL_LIBRARY)
    message(FATAL_ERROR "libpappl is not found where pkg-config says (${PAPPL_LIBRARY_DIRS}).")
  endif()
  voltena_check_pappl_mends("${PAPPL_VERSION}" "${VOLTENA_PAPPL_LIBRARY}")
  file(REAL_PATH "${VOLTENA_PAPPL_LIBRARY}" library)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${library}")
endfunction()

# The program's own references: each name exported, so that the library's calls bind to it, and
# asked for, so that its file is linked in though nothing else in the program calls it. Once
# linked, the program may define no other function of libpappl's.
function(voltena_link_pappl_mends target)
  foreach(name IN LISTS VOLTENA_PAPPL_MENDED_FUNCTIONS)
    target_link_options(${target} PRIVATE -Wl,--export-dynamic-symbol=${name} -Wl,--undefined=${name})
  endforeach()
  find_program(VOLTENA_NM NAMES nm HINTS ${CMAKE_NM} REQUIRED)
  file(REAL_PATH "${VOLTENA_PAPPL_LIBRARY}" library)
  list(JOIN VOLTENA_PAPPL_MENDED_FUNCTIONS "," names)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DVOLTENA_PAPPL_MENDED_FUNCTIONS=${names} -DPROGRAM=$<TARGET_FILE:${target}>
            -DLIBRARY=${library} -DNM=${VOLTENA_NM} -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Checking that every function ${target} defines in libpappl's place is a listed mend" VERBATIM)
endfunction()

# The list and the release, for the start-up check.
function(voltena_write_pappl_mend_list file)
  list(TRANSFORM VOLTENA_PAPPL_MENDED_FUNCTIONS REPLACE "(.+)" "\"\\1\"," OUTPUT_VARIABLE names)
  list(JOIN names " " names)
  file(CONFIGURE OUTPUT ${file} CONTENT "#pragma once
// Written by printer_app/pappl_mends/guard/pappl_mends.cmake from its list.
namespace printer_app {
inline constexpr const char* PAPPL_MENDED_FUNCTIONS[] = {@names@};
inline constexpr char PAPPL_PROVEN_VERSION[] = \"@VOLTENA_PAPPL_PROVEN_VERSION@\";
}  // namespace printer_app
" @ONLY)
endfunction()

# voltena_check_program_mends(PROGRAM LIBRARY NM): refuses a program that defines a function of
# libpappl's left off the list: not exported, or not checked, its mend could stop applying without
# a word. The program is removed, so that the next build makes it again.
function(voltena_check_program_mends program library nm)
  execute_process(COMMAND ${nm} --defined-only --extern-only "${program}" OUTPUT_VARIABLE program_symbols
                  RESULT_VARIABLE program_status)
  execute_process(COMMAND ${nm} -D --defined-only "${library}" OUTPUT_VARIABLE library_symbols
                  RESULT_VARIABLE library_status)
  if(NOT program_status EQUAL 0 OR NOT library_status EQUAL 0)
    file(REMOVE "${program}")
    message(FATAL_ERROR "${nm} could not list the symbols of ${program} or ${library}.")
  endif()
  string(REGEX MATCHALL "[ \t][TWi] ([A-Za-z_][A-Za-z0-9_]*)" defined "${program_symbols}")
  set(unlisted "")
  foreach(entry IN LISTS defined)
    string(REGEX REPLACE "^[ \t][TWi] " "" name "${entry}")
    if(library_symbols MATCHES "[ \t][TWi] ${name}(@[^\n]*)?\n" AND NOT name IN_LIST VOLTENA_PAPPL_MENDED_FUNCTIONS)
      list(APPEND unlisted ${name})
    endif()
  endforeach()
  if(unlisted)
    file(REMOVE "${program}")
    list(JOIN unlisted ", " unlisted)
    message(FATAL_ERROR "${program} defines ${unlisted} in libpappl's place, which VOLTENA_PAPPL_MENDED_FUNCTIONS "
                        "in printer_app/CMakeLists.txt does not list: add each with its file, so that it is "
                        "exported and checked.")
  endif()
endfunction()

# The scripts: cmake -DVOLTENA_PAPPL_MENDED_FUNCTIONS=a,b,... then
#   -DVOLTENA_PAPPL_PROVEN_VERSION=... -DVERSION=... -DLIBRARY=... -P pappl_mends.cmake: the
#     build's check of that library, alone;
#   -DPROGRAM=... -DLIBRARY=... -DNM=... -P pappl_mends.cmake: the check of the program built.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  string(REPLACE "," ";" VOLTENA_PAPPL_MENDED_FUNCTIONS "${VOLTENA_PAPPL_MENDED_FUNCTIONS}")
  if(DEFINED PROGRAM)
    voltena_check_program_mends("${PROGRAM}" "${LIBRARY}" "${NM}")
  else()
    voltena_check_pappl_mends("${VERSION}" "${LIBRARY}")
  endif()
endif()
