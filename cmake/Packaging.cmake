# What `cmake --install` adds beside the targets, and the packages CPack makes of it: on Windows
# zudrvnet-VERSION-win64.zip (zumeter.exe, the library, headers, CMake config, pkg-config file, the
# PowerShell completion, the README), to unzip and run; on Linux a .tar.gz of the whole tree and,
# split as Debian splits a library and its programs, three .deb for /usr:
#   libzudrvnet-dev   component dev: headers, static library, CMake package, pkg-config file
#   zumeter           component zumeter: zumeter, zumeter-sim, man pages, completion, udev rule,
#                     the PNG plot module, and whatever else is installed without a component
#                     (a systemd unit goes there at lib/systemd/system)
#   python3-zudrvnet  component python: the Python package
# Programs are stripped in the packages (and by `cmake --install --strip`): the debug information
# is most of zumeter.
set(ZUDRVNET_DEB_MAINTAINER "ZUDrvNet packagers <packagers@example.org>" CACHE STRING
    "The Maintainer of the .deb packages, \"Name <address>\"")
if(WIN32)
  # A README for the folder as unzipped, in Windows line ends, and the manuals it points to.
  configure_file(${PROJECT_SOURCE_DIR}/tools/windows/README.txt.in ${PROJECT_BINARY_DIR}/README.lf.txt @ONLY)
  file(READ ${PROJECT_BINARY_DIR}/README.lf.txt readme)
  string(REPLACE "\n" "\r\n" readme "${readme}")
  file(WRITE ${PROJECT_BINARY_DIR}/README.txt "${readme}")
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
  file(GLOB manuals ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png)
  install(FILES ${manuals} DESTINATION docs)
  if(TARGET zumeter)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/zumeter.ps1 DESTINATION completion)
  endif()
  # hidapi, which the static library needs, goes in the ZIP as its own CMake install laid it out
  # (static library, headers, CMake package), with its pkg-config file made relative to where it
  # lies: a host built from the unzipped folder alone links (zudrvnet.pc's Requires,
  # ZUDrvNetConfig.cmake's find_dependency).
  get_filename_component(hidapi_prefix "${hidapi_DIR}/../../.." ABSOLUTE)
  foreach(part lib/libhidapi.a include/hidapi/hidapi.h lib/pkgconfig/hidapi.pc)
    if(NOT EXISTS ${hidapi_prefix}/${part})
      message(FATAL_ERROR "The ZIP ships hidapi as a static library installed by its own CMake build "
                          "(scripts/windows-deps.sh); ${hidapi_prefix} has no ${part}")
    endif()
  endforeach()
  install(FILES ${hidapi_prefix}/lib/libhidapi.a DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  install(DIRECTORY ${hidapi_prefix}/include/hidapi DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
  install(DIRECTORY ${hidapi_DIR}/ DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/hidapi COMPONENT dev)
  file(READ ${hidapi_prefix}/lib/pkgconfig/hidapi.pc hidapi_pc)
  string(REGEX REPLACE "(^|\n)prefix=[^\n]*" "\\1prefix=\${pcfiledir}/../.." hidapi_pc "${hidapi_pc}")
  file(WRITE ${PROJECT_BINARY_DIR}/hidapi.pc "${hidapi_pc}")
  install(FILES ${PROJECT_BINARY_DIR}/hidapi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
  # The notice of every third-party part the ZIP carries or zumeter.exe has built in, in
  # licenses\NAME.txt. scripts/windows-deps.sh puts each beside the library it fetches or copies;
  # the MinGW-w64 runtime (winpthreads, the CRT start-up code) is linked in statically by -static.
  set(notices hidapi:hidapi/LICENSE-bsd.txt tl-expected:tl-expected/copyright CLI11:CLI11/copyright
              nlohmann_json:nlohmann_json/copyright tomlplusplus:tomlplusplus/copyright asio:asio/copyright)
  foreach(entry IN LISTS notices)
    string(REPLACE ":" ";" entry ${entry})
    list(GET entry 0 name)
    list(GET entry 1 file)
    find_file(ZUDRVNET_NOTICE_${name} ${file} PATHS ${CMAKE_FIND_ROOT_PATH} PATH_SUFFIXES share/doc NO_DEFAULT_PATH
              NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    install(FILES ${ZUDRVNET_NOTICE_${name}} DESTINATION licenses RENAME ${name}.txt)
  endforeach()
  find_file(ZUDRVNET_NOTICE_mingw-w64 copyright PATHS /usr/share/doc/mingw-w64-x86-64-dev NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  install(FILES ${ZUDRVNET_NOTICE_mingw-w64} DESTINATION licenses RENAME mingw-w64.txt)
else()
  # The licence goes in each package's copyright file (machine-readable, as Debian reads them).
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  if(TARGET zumeter)
    # A template, every rule commented out: the meter's USB ids are the user's to fill in.
    install(FILES ${PROJECT_SOURCE_DIR}/tools/udev/70-zumeter.rules DESTINATION ${CMAKE_INSTALL_DATADIR}/zudrvnet/udev)
    # What lintian reports and is no fault, each with its reason.
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/zumeter.lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME zumeter)
  endif()
  file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in changelog_top LIMIT_COUNT 1)
  if(NOT changelog_top MATCHES "^zudrvnet \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "cmake/debian/changelog.in has no entry for ${PROJECT_VERSION} on top: ${changelog_top}")
  endif()
  set(changelog ${PROJECT_BINARY_DIR}/debian/changelog)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${changelog} @ONLY)
  # -n: no name or time stamp in the archive, so that the same source makes the same package.
  add_custom_command(OUTPUT ${changelog}.gz COMMAND gzip -9nkf ${changelog} DEPENDS ${changelog} VERBATIM)
  add_custom_target(zudrvnet_changelog ALL DEPENDS ${changelog}.gz)
  # Every package has its own copyright and changelog in /usr/share/doc/PACKAGE.
  set(packages dev:libzudrvnet-dev)
  if(TARGET zumeter)
    list(APPEND packages zumeter:zumeter)
  endif()
  if(ZUDRVNET_BUILD_PYTHON)
    list(APPEND packages python:python3-zudrvnet)
  endif()
  set(components)
  foreach(entry IN LISTS packages)
    string(REPLACE ":" ";" entry ${entry})
    list(GET entry 0 component)
    list(GET entry 1 package)
    list(APPEND components ${component})
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${changelog}.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
    string(TOUPPER ${component} COMPONENT)
    set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
    set(CPACK_DEBIAN_${COMPONENT}_FILE_NAME DEB-DEFAULT)  # libzudrvnet-dev_0.1.0_amd64.deb
  endforeach()
endif()

set(CPACK_PACKAGE_NAME zudrvnet)
set(CPACK_PACKAGE_VENDOR ZUDrvNet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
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
  set(CPACK_COMPONENTS_ALL ${components})
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_PACKAGE_CONTACT ${ZUDRVNET_DEB_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SOURCE zudrvnet)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  # The libraries the programs and the module link (cairo, udev, hidapi, ...), as dpkg-shlibdeps
  # finds them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The public headers include <tl/expected.hpp>; a host linking the static library needs hidapi
  # (Requires: of the pkg-config file, find_dependency of the CMake package) and threads.
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libexpected-dev, libhidapi-dev, pkg-config")
  # Each package's synopsis is the first line of its description: no summary of the whole goes
  # in front of them.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
  # The first line is the synopsis; the others are at most 80 characters, as lintian wants them.
  set(CPACK_DEBIAN_DEV_DESCRIPTION "driver for a hand-held fibre-optic power meter - C++ library
ZUDrvNet talks to a hand-held fibre-optic power meter over a serial port,
USB-HID or a network serial server. This package holds the static C++20
library with its headers, CMake package and pkg-config file.")
  set(CPACK_DEBIAN_ZUMETER_DESCRIPTION "command-line tool for a hand-held fibre-optic power meter
zumeter finds the meter, reads and sets it, watches and logs what it
measures, reads its memory, runs auto tests and serves it over HTTP and
MQTT. zumeter-sim serves a simulated meter on a pseudo-terminal.")
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION "driver for a hand-held fibre-optic power meter - Python 3
The Python package zudrvnet reads and sets a hand-held fibre-optic power
meter, with a simulated meter for trying it out.")
  # The unit's user (tools/systemd/zumeter-sysusers.conf) is made on install.
  set(CPACK_DEBIAN_ZUMETER_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/zumeter/postinst)
  set(CPACK_DEBIAN_ZUMETER_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
  if(ZUDRVNET_BUILD_PYTHON)
    # The module is built for one Python (its ABI tag names it): it depends on that version.
    set(py ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR})
    math(EXPR next "${Python_VERSION_MINOR} + 1")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= ${py}), python3 (<< ${Python_VERSION_MAJOR}.${next})")
  endif()
endif()
include(CPack)
