# The Debian package, made from the build tree with `cpack -G DEB`: the program under both of its
# names, the preview and the manual pages, installed under /usr.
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
carries as a PNG file.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time libraries, libpng's among them, are found by dpkg-shlibdeps from the programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Manual pages in a package are compressed, as man-db expects.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/compress-for-package.cmake)

include(CPack)
