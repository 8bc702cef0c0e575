find_package(Threads REQUIRED)

# tl::expected (Debian libexpected-dev), header-only: the result type of the zudrv layer. Found by
# its header, as Asio is, where its CMake package is not visible (a cross build's find root).
find_package(tl-expected QUIET)
if(NOT TARGET tl::expected)
  find_path(TL_EXPECTED_INCLUDE_DIR tl/expected.hpp REQUIRED)
  add_library(tl::expected INTERFACE IMPORTED)
  target_include_directories(tl::expected INTERFACE ${TL_EXPECTED_INCLUDE_DIR})
endif()

# Standalone Asio is header-only (Debian libasio-dev).
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(zudrvnet_asio INTERFACE)
target_include_directories(zudrvnet_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(zudrvnet_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)

# hidapi: on Linux Debian's libhidapi-dev (the hidraw backend needs no libusb detach); on Windows
# any hidapi that installs its CMake package (scripts/windows-deps.sh builds one, vcpkg has one).
if(WIN32)
  find_package(hidapi 0.10 CONFIG REQUIRED)
  set(ZUDRVNET_HIDAPI_TARGET hidapi::hidapi)
  # Windows 7 is the oldest Windows we build for; newer calls are looked up at run time.
  target_compile_definitions(zudrvnet_asio INTERFACE _WIN32_WINNT=0x0601)
else()
  find_package(PkgConfig REQUIRED)
  if(APPLE)
    pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi)
  else()
    pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
  endif()
  set(ZUDRVNET_HIDAPI_TARGET PkgConfig::HIDAPI)
endif()
