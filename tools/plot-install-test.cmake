# CTest: `cmake --install` into a fresh prefix carries the PNG plot module where the installed
# zumeter finds it. cmake -DBUILD_DIR=... -DBINDIR=bin -DWORK=... -P plot-install-test.cmake
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK}/prefix
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}): ${err}")
endif()
execute_process(COMMAND ${WORK}/prefix/${BINDIR}/zumeter --simulate watch -n 1 -i 50 --plot ${WORK}/plot.png
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed zumeter drew no PNG (status ${rc}): ${err}")
endif()
file(READ ${WORK}/plot.png signature LIMIT 8 HEX)
if(NOT signature STREQUAL "89504e470d0a1a0a")
  message(FATAL_ERROR "the installed zumeter's plot.png is no PNG: ${signature}")
endif()
file(REMOVE_RECURSE ${WORK})
