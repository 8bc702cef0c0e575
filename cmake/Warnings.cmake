# Warnings for our own targets only; a parent project keeps its own flags.
function(zudrvnet_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${ZUDRVNET_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic $<$<BOOL:${ZUDRVNET_WERROR}>:-Werror>)
  endif()
endfunction()
