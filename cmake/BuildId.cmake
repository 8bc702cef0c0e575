# Run at build time (cmake -P) so that the git id --version prints is the one the binary was built
# from, not the one of the last configure. Writes OUT only when its text changes, so an unchanged
# tree rebuilds nothing.
# Inputs: SOURCE_DIR, OUT, VERSION.
set(git_id unknown)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --always --dirty --abbrev=12
                  OUTPUT_VARIABLE described RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed AND described)
    set(git_id ${described})
  endif()
endif()
set(text "#pragma once\n// Written by cmake/BuildId.cmake at build time.\n#define ZUDRVNET_VERSION \"${VERSION}\"\n#define ZUDRVNET_GIT_ID \"${git_id}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
