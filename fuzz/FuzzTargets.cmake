# The fuzz targets as a plain library: the libFuzzer programs (fuzz/CMakeLists.txt) and the
# regression test (tests/fuzz_regressions.cpp) both link it, so it builds with any compiler.
if(NOT TARGET zudrvnet_fuzz_targets)
  file(GLOB ZUDRVNET_FUZZ_TARGET_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/targets/*.cpp)
  # zumeter scpi's parser stands alone, so the fuzz build needs no tool.
  add_library(zudrvnet_fuzz_targets STATIC ${ZUDRVNET_FUZZ_TARGET_SOURCES}
              ${CMAKE_CURRENT_LIST_DIR}/../tools/zumeter/scpi/Parser.cpp)
  zudrvnet_warnings(zudrvnet_fuzz_targets)
  target_include_directories(zudrvnet_fuzz_targets PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../tools/zumeter)
  target_link_libraries(zudrvnet_fuzz_targets PUBLIC ZUDrvNet zumeter_sim)
endif()
