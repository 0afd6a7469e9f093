# The Debian package (Linux): cpack in the build directory makes
# probe_VERSION_ARCH.deb with the stripped probe, its manual page and
# whatever the desktop integrations install; its dependencies are found
# from the shared libraries the probe links (dpkg-shlibdeps).
find_program(GZIP gzip REQUIRED)
set(manual ${CMAKE_CURRENT_BINARY_DIR}/probe.1.gz)
add_custom_command(
  OUTPUT ${manual}
  COMMAND ${GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/docs/man/probe.1 > ${manual}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/probe.1
  VERBATIM)
add_custom_target(manual ALL DEPENDS ${manual})
# Made with the probe, so that `cmake --install` works after building the
# probe alone (as scripts/first-look does).
add_dependencies(probe manual)
install(FILES ${manual} DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME probe)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "probe developers <probe@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tells a host application which processes use the microphone and which windows exist")
set(CPACK_PACKAGE_DESCRIPTION "A small command-line program driven over pipes: for every line on its standard
input it writes one JSON line with the processes capturing audio input and
the titles and owners of the application windows, read from PulseAudio or
PipeWire, the Wayland compositor or the X server, and /proc.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
