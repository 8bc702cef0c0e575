# Run by CPack on its staged tree before it packs: the static library goes without its debug
# information too, which is most of its size (CPACK_STRIP_FILES leaves archives alone).
file(GLOB_RECURSE archives "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.a")
foreach(archive IN LISTS archives)
  execute_process(COMMAND ${CPACK_ZUDRVNET_STRIP} --strip-debug ${archive} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${CPACK_ZUDRVNET_STRIP} --strip-debug ${archive} failed")
  endif()
endforeach()
