# Whether the printer application is built. It alone needs PAPPL, Avahi's client library,
# Poppler's C++ library, libjpeg and libusb; voltena and voltena-preview build without them.
# VOLTENA_PRINTER_APP is AUTO (built where its libraries are found, and a warning says what was
# left out and why where they are not), ON (a missing library fails the configure: the
# development presets and the package's) or OFF. Sets VOLTENA_WITH_PRINTER_APP, which the tests
# and the package read too.
set(VOLTENA_PRINTER_APP AUTO CACHE STRING "Build voltena-printer-app: AUTO (where PAPPL, Avahi, Poppler, libjpeg and libusb are found), ON or OFF")
set_property(CACHE VOLTENA_PRINTER_APP PROPERTY STRINGS AUTO ON OFF)

set(VOLTENA_WITH_PRINTER_APP OFF)
if(VOLTENA_PRINTER_APP STREQUAL "OFF")
  message(STATUS "voltena-printer-app, its manual page, service and tests: left out (VOLTENA_PRINTER_APP is OFF)")
  return()
endif()
if(NOT VOLTENA_PRINTER_APP MATCHES "^(AUTO|ON)$")
  message(FATAL_ERROR "VOLTENA_PRINTER_APP is '${VOLTENA_PRINTER_APP}': AUTO, ON or OFF")
endif()

# What is missing, each as the Debian package that brings it (tools/install-build-deps build).
set(missing "")
find_package(PkgConfig QUIET)
if(NOT PKG_CONFIG_FOUND)
  list(APPEND missing "pkg-config (pkg-config)")
else()
  pkg_check_modules(VOLTENA_PROBE_PAPPL QUIET pappl)
  if(NOT VOLTENA_PROBE_PAPPL_FOUND)
    list(APPEND missing "PAPPL (libpappl-dev)")
  endif()
  pkg_check_modules(VOLTENA_PROBE_AVAHI_CLIENT QUIET avahi-client)
  if(NOT VOLTENA_PROBE_AVAHI_CLIENT_FOUND)
    list(APPEND missing "Avahi's client library (libavahi-client-dev)")
  endif()
  pkg_check_modules(VOLTENA_PROBE_POPPLER_CPP QUIET poppler-cpp)
  if(NOT VOLTENA_PROBE_POPPLER_CPP_FOUND)
    list(APPEND missing "Poppler's C++ library (libpoppler-cpp-dev)")
  endif()
  pkg_check_modules(VOLTENA_PROBE_LIBUSB QUIET libusb-1.0)
  if(NOT VOLTENA_PROBE_LIBUSB_FOUND)
    list(APPEND missing "libusb (libusb-1.0-0-dev)")
  endif()
endif()
find_package(JPEG QUIET)
if(NOT JPEG_FOUND)
  list(APPEND missing "libjpeg (libjpeg-dev)")
endif()

if(missing STREQUAL "")
  set(VOLTENA_WITH_PRINTER_APP ON)
  return()
endif()
list(JOIN missing ", " missing_text)
if(VOLTENA_PRINTER_APP STREQUAL "ON")
  message(FATAL_ERROR "VOLTENA_PRINTER_APP is ON, but the printer application's libraries are not all found; "
                      "missing: ${missing_text}.")
endif()
message(WARNING "voltena-printer-app, its manual page, service and tests are left out: its libraries "
                "are not all found; missing, with the Debian package of each: ${missing_text}. "
                "voltena and voltena-preview build without them. Install them to build it, or set "
                "VOLTENA_PRINTER_APP=OFF to leave it out without this warning.")
