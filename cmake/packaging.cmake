# The Debian package, made from the build tree with `cpack -G DEB` (or `cmake --workflow --preset
# package`): the program under both of its names, the preview, the manual pages, the DOS program
# for a user to copy to the DOS machine, and the licence, copyright and changelog, under /usr.

# VOLTENA.COM is built whether or not the tests, which also run it, are.
if(NOT TARGET voltena_dos)
  include(${PROJECT_SOURCE_DIR}/cmake/dos-program.cmake)
endif()
install(FILES ${VOLTENA_COM} DESTINATION ${CMAKE_INSTALL_DATADIR}/voltena/dos)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/packaging/copyright
              ${PROJECT_SOURCE_DIR}/packaging/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})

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
carries as a PNG file. The package also holds VOLTENA.COM, the same program
for real-mode DOS, to be copied to the DOS machine.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time libraries, libpng's among them, are found by dpkg-shlibdeps from the programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Manual pages and the changelog in a package are compressed, as Debian keeps them.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/compress-for-package.cmake)

include(CPack)
