# What `cmake --install` adds beside the targets, and the package CPack makes of it: on Windows
# zudrvnet-VERSION-win64.zip (zumeter.exe, the library, headers, CMake config, pkg-config file, the
# README), to unzip and run. Programs are stripped in the package (and by `cmake --install --strip`):
# the debug information is most of zumeter.exe.
if(WIN32)
  set(ZUDRVNET_DOC_DIR .)
else()
  set(ZUDRVNET_DOC_DIR ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${ZUDRVNET_DOC_DIR})
foreach(licence IN ITEMS LICENSE LICENSE.txt COPYING)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${licence})
    install(FILES ${PROJECT_SOURCE_DIR}/${licence} DESTINATION ${ZUDRVNET_DOC_DIR})
  endif()
endforeach()

set(CPACK_PACKAGE_NAME zudrvnet)
set(CPACK_PACKAGE_VENDOR ZUDrvNet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME zudrvnet-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR TGZ)
endif()
include(CPack)
