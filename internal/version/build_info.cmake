# Writes build_info.h with the commit id and the build time. Runs at every
# build, so the time is that of the build that made the binary. CMake takes
# the time from SOURCE_DATE_EPOCH when that is set (reproducible builds); the
# header is then rewritten only when the commit changes.
execute_process(
  COMMAND git rev-parse --short HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
endif()
string(TIMESTAMP built "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE ${OUT}.tmp
  "#define VARDEL_BUILD_COMMIT \"${commit}\"\n"
  "#define VARDEL_BUILD_TIME \"${built}\"\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
file(REMOVE ${OUT}.tmp)
