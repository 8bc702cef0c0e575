# What `cmake --install` adds beside the targets, and the packages CPack makes of it: on Windows
# zudrvnet-VERSION-win64.zip (zumeter.exe, the library, headers, CMake config, pkg-config file, the
# PowerShell completion, the README), to unzip and run; on Linux zudrvnet_VERSION_ARCH.deb (the same
# with zumeter-sim, the man pages, the bash completion and a udev rules template) for /usr.
# Programs are stripped in the packages (and by `cmake --install --strip`): the debug information
# is most of zumeter.
if(WIN32)
  set(ZUDRVNET_DOC_DIR .)
else()
  set(ZUDRVNET_DOC_DIR ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${ZUDRVNET_DOC_DIR})
foreach(licence IN ITEMS LICENSE LICENSE.txt COPYING)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${licence})
    install(FILES ${PROJECT_SOURCE_DIR}/${licence} DESTINATION ${ZUDRVNET_DOC_DIR})
  endif()
endforeach()
if(TARGET zumeter)
  if(WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/zumeter.ps1 DESTINATION completion)
  else()
    # A template, every rule commented out: the meter's USB ids are the user's to fill in.
    install(FILES ${PROJECT_SOURCE_DIR}/tools/udev/70-zumeter.rules DESTINATION ${CMAKE_INSTALL_DATADIR}/zudrvnet/udev)
  endif()
endif()

set(CPACK_PACKAGE_NAME zudrvnet)
set(CPACK_PACKAGE_VENDOR ZUDrvNet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
if(CMAKE_STRIP)
  set(CPACK_ZUDRVNET_STRIP ${CMAKE_STRIP})
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageStrip.cmake)
endif()
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME zudrvnet-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_PACKAGE_CONTACT "ZUDrvNet developers <zudrvnet@localhost>")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # zudrvnet_0.1.0_amd64.deb
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "The C++ library ZUDrvNet (static, with headers, CMake package and pkg-config file),\nzumeter, the command-line tool, and zumeter-sim, a simulated meter on a pseudo-terminal.")
  # The libraries the programs link (cairo, udev, hidapi, ...), as dpkg-shlibdeps finds them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # For the headers: a host program needs hidapi to link the static library; the Python package
  # of a build with it needs Python.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libhidapi-dev, python3")
endif()
include(CPack)
