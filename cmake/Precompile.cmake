# Precompiled headers for the programs whose files share the heavy headers (the tool, the tests):
# most of what each of their files costs to compile was the same headers parsed again. Never the
# library's: clang-tidy reads its compile commands, and clang cannot read GCC's precompiled form.
# CLI11 stays out: its header defines objects, which every file would then compile.
option(ZUDRVNET_PCH "Precompile the headers shared by the files of zumeter and the tests" ON)

# The standard headers most of those files include.
set(ZUDRVNET_PCH_STD <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstdio>
    <cstdlib> <cstring> <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
    <sstream> <string> <string_view> <thread> <utility> <vector>)

function(zudrvnet_precompile target)
  if(ZUDRVNET_PCH)
    target_precompile_headers(${target} PRIVATE ${ZUDRVNET_PCH_STD} ${ARGN})
  endif()
endfunction()
