# Opening event links with a recording stand-in for xdg-open: the test binary
# itself, linked under that name into a temporary directory on PATH.
vardel_test(browser_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_test.cpp LIBS vardel_cmd
            LABELS concurrency)
