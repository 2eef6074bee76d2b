# CPack: `cpack` in a native build makes the Debian package, in the Windows
# cross build the .zip. tools/package builds both.

set(CPACK_PACKAGE_NAME ${ZOV_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${ZOV_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "the zorv-ovik-loader authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "flashes firmware to and streams audio to a board")
set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${CMAKE_SOURCE_DIR}/README.md")
# Files and folders made during packaging get the usual modes whatever the
# umask of the machine that packs.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES TRUE)
# The source tree is packed by git, not by CPack.
set(CPACK_SOURCE_GENERATOR "")

if(ZOV_PLATFORM STREQUAL "win32")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "${ZOV_PACKAGE_NAME}-${ZOV_PACKAGE_VERSION}-win64")
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZOV_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Dependencies are read off the programs' shared libraries (dpkg-shlibdeps).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The Python module zorv_ovik is for the system's Python 3, which the tool
  # itself does not need; its files are compiled and cleaned as Debian's
  # Python packages' are.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_SOURCE_DIR}/cmake/debian/postinst;${CMAKE_SOURCE_DIR}/cmake/debian/prerm")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
  # CPack puts the summary above this text.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "zorv-ovik-loader runs beside an embedded board and talks to its bootloader
and audio firmware through a framed, checksummed packet protocol, over a
serial port or over UDP (broadcast discovery, then unicast to the board that
answered). It downloads a firmware image block by block with a progress
figure, verifies it and starts it, or streams a WAV file paced by the room
the board reports.
.
zorv-ovik-devsim plays such a board (bootloader and audio firmware)
over a pseudo-terminal, a serial device or UDP, for trying the tool and for
tests; it can misbehave on purpose.
.
The Python module zorv_ovik drives the tool from a test sequencer with
typed results (--json events underneath).")
endif()

include(CPack)
