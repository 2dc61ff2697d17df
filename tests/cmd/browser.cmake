# Opening event links with a recording stand-in for xdg-open: the test binary
# itself, linked under that name into a temporary directory on PATH.
vardel_test(browser_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_test.cpp LIBS vardel_cmd)
if(TARGET browser_test AND TARGET vardel-agent)
  # One case starts the whole agent and has it start the stand-in.
  add_dependencies(browser_test vardel-agent)
  target_compile_definitions(browser_test PRIVATE VARDEL_AGENT_BINARY="$<TARGET_FILE:vardel-agent>")
endif()
