# The fuzz targets as a plain library: the libFuzzer programs (fuzz/CMakeLists.txt) and the
# regression test (tests/fuzz_regressions.cpp) both link it, so it builds with any compiler.
if(NOT TARGET zudrvnet_fuzz_targets)
  file(GLOB ZUDRVNET_FUZZ_TARGET_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/targets/*.cpp)
  add_library(zudrvnet_fuzz_targets STATIC ${ZUDRVNET_FUZZ_TARGET_SOURCES})
  zudrvnet_warnings(zudrvnet_fuzz_targets)
  target_include_directories(zudrvnet_fuzz_targets PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(zudrvnet_fuzz_targets PUBLIC ZUDrvNet zumeter_sim)
endif()
