# The Debian package: `cpack -G DEB` in the build tree (scripts/package) writes
# trailwren-desktop_<VERSION>_<arch>.deb with everything `cmake --install` installs under /usr.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trailwren-desktop)
set(CPACK_PACKAGE_VERSION ${TW_VERSION})
set(CPACK_PACKAGE_VENDOR Quorvel)
set(CPACK_PACKAGE_CONTACT "Quorvel TrailWren Team <trailwren@quorvel.com>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://www.quorvel.com/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "service tool for TrailWren asset trackers")
set(CPACK_PACKAGE_DESCRIPTION
    "TrailWren Desktop App lists the TrailWren trackers plugged in over USB (an\n"
    "FTDI FT-X USB-UART, 0403:6015), connects to one, shows every version on it,\n"
    "updates its device, BLE and modem firmware, programs its network info and\n"
    "edits its configuration. trailwren-cli offers the device commands for scripts\n"
    "and production lines.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: what dpkg-shlibdeps finds the installed binaries linked against (Qt 6, QCoro,
# libftdi, libzip, OpenSSL), and the Qt SQL driver of the update history's local file, a plugin
# that is loaded at run time and so unseen by dpkg-shlibdeps. The PostgreSQL driver serves a
# factory's shared history only.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6sql6-sqlite")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libqt6sql6-psql")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
