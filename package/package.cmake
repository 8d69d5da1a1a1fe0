# The Debian package: "cpack -G DEB" in the build directory (or
# "./dev.sh package") makes build/crcanary_VERSION_ARCH.deb of the programs
# and manual pages.  Its dependencies come from the binaries (dpkg-shlibdeps),
# its name and version from the CMake project.
set(CRCANARY_MAINTAINER "crcanary maintainers <maintainers@users.noreply.c-seed-5c772685.example>"
    CACHE STRING "Maintainer of the Debian package: Name <address>")
set(CRCANARY_HOMEPAGE "" CACHE STRING "Homepage field of the Debian package (none when empty)")

# Debian policy: the copyright file and the changelog, compressed with
# "gzip -9n", under share/doc/PACKAGE.
include(GNUInstallDirs)
find_program(CRCANARY_GZIP gzip)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/package/changelog @ONLY)
if(CRCANARY_GZIP)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/package/changelog.gz
                     COMMAND ${CRCANARY_GZIP} -9nc changelog > changelog.gz
                     DEPENDS ${CMAKE_BINARY_DIR}/package/changelog
                     WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/package)
  add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/package/changelog.gz)
  install(FILES ${CMAKE_BINARY_DIR}/package/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)
endif()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${CRCANARY_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tools that test, measure, repair and use libpng")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CRCANARY_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CRCANARY_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CRCANARY_HOMEPAGE}")
endif()
# The synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the extended
# description under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Thirteen command-line programs around libpng 1.6, the PNG reference
library. validate-libpng runs the suite's validators against the installed
libpng and reports one verdict (also as JUnit XML, TAP or Automake lines);
trialux, xformex, roundtrex and oddchunk validate decoding, transforms,
round trips and chunk handling; zmender checks and repairs chunk lengths,
CRCs and zlib streams; dupliq copies PNG files and searches for the smallest
compression; tickbench times decoding; forgen writes test images; and five
small tools print pixels, extract ICC profiles, decode streams, recode and
compose images.")
include(CPack)
