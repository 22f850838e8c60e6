# The Debian package, made from the build tree with `cpack -G DEB` (or `cmake --workflow --preset
# package`): the program under both of its names, the preview, the printer application and its
# system service, the manual pages, the DOS program for a user to copy to the DOS machine, and the
# licence, copyright and changelog, under /usr.

# VOLTENA.COM is built whether or not the tests, which also run it, are.
if(NOT TARGET voltena_dos)
  include(${PROJECT_SOURCE_DIR}/cmake/dos-program.cmake)
endif()
install(FILES ${VOLTENA_COM} DESTINATION ${CMAKE_INSTALL_DATADIR}/voltena/dos)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/packaging/copyright
              ${PROJECT_SOURCE_DIR}/packaging/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The printer application's systemd unit, written at install time for the prefix it is installed
# under, and its udev rule: with /usr, the package's, they go where Debian 12 keeps packaged ones,
# /lib/systemd/system and /lib/udev/rules.d; under another prefix (/usr/local), beside the
# program, where systemd looks too. Either way the unit starts the program installed with it.
# Without the application (cmake/printer-app-option.cmake) they are left out with it.
if(VOLTENA_WITH_PRINTER_APP)
install(CODE "set(voltena_packaging \"${PROJECT_SOURCE_DIR}/packaging\")
              set(voltena_bindir \"${CMAKE_INSTALL_BINDIR}\")")
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(lib_directory /lib)
  else()
    set(lib_directory "${CMAKE_INSTALL_PREFIX}/lib")
  endif()
  set(unit_directory "${lib_directory}/systemd/system")
  set(VOLTENA_BINDIR "${CMAKE_INSTALL_PREFIX}/${voltena_bindir}")
  message(STATUS "Installing: $ENV{DESTDIR}${unit_directory}/voltena-printer-app.service")
  configure_file("${voltena_packaging}/voltena-printer-app.service.in" "$ENV{DESTDIR}${unit_directory}/voltena-printer-app.service" @ONLY)
  message(STATUS "Installing: $ENV{DESTDIR}${lib_directory}/udev/rules.d/70-voltena-printer-app.rules")
  configure_file("${voltena_packaging}/70-voltena-printer-app.rules" "$ENV{DESTDIR}${lib_directory}/udev/rules.d/70-voltena-printer-app.rules" COPYONLY)
]])
# The service's system user, made by postinst through systemd-sysusers.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/voltena-printer-app.sysusers DESTINATION lib/sysusers.d
        RENAME voltena-printer-app.conf)
endif()

# The package is the whole system, the printer application and its service with the rest.
if(NOT VOLTENA_WITH_PRINTER_APP)
  message(STATUS "The Debian package: left out with the printer application (cpack makes none)")
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME voltena)
set(CPACK_PACKAGE_VENDOR voltena)
set(CPACK_PACKAGE_CONTACT "voltena maintainers <maintainers@voltena.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "voltena prints an uncompressed 24-bit BMP picture on a colour printer wired
to a PC-98 or DOS/V machine's parallel port, driving the port itself. On Linux
it prints on a simulated machine whose printer writes the bytes it receives to
a file. voltena-preview checks such a printer stream and draws the picture it
carries as a PNG file. voltena-printer-app is an IPP Everywhere print server
for the printer, with a system service that is installed but not enabled.
The package also holds VOLTENA.COM, the same program for real-mode DOS, to be
copied to the DOS machine.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time libraries, libpng's among them, are found by dpkg-shlibdeps from the programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The printer application mends faults of PAPPL by defining its functions, proven on one release
# (printer_app/CMakeLists.txt): libpappl1 of that release's Debian revisions alone, where
# dpkg-shlibdeps would take any since the library's ABI began. The server refuses another.
string(REGEX REPLACE "^([0-9]+\\.[0-9]+)\\.([0-9]+)$" "\\1" voltena_pappl_series "${VOLTENA_PAPPL_PROVEN_VERSION}")
string(REGEX REPLACE "^[0-9]+\\.[0-9]+\\.([0-9]+)$" "\\1" voltena_pappl_patch "${VOLTENA_PAPPL_PROVEN_VERSION}")
math(EXPR voltena_pappl_next_patch "${voltena_pappl_patch} + 1")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libpappl1 (>= ${VOLTENA_PAPPL_PROVEN_VERSION}), libpappl1 (<< ${voltena_pappl_series}.${voltena_pappl_next_patch})")
# PDF documents are rendered by Poppler's C++ library (found by dpkg-shlibdeps from the program):
# its encoding data reads documents in Chinese, Japanese and Korean that embed no fonts.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS poppler-data)
# The printer application announces its printers through Avahi where it runs.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS avahi-daemon)
# The maintainer scripts of the service, as debhelper writes them for a unit installed but not
# enabled, and a purge that removes what the service kept.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
                                       ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Manual pages and the changelog in a package are compressed, as Debian keeps them.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/compress-for-package.cmake)

include(CPack)
