# A test of the real program in the real window under Xvfb, driven by
# WebKitWebDriver: korvanest_add_window_test(<name> <script> [SERVERS] [TIMEOUT <s>]).
# SERVERS: the test needs the servers of scripts/test-servers.sh (their fixture).
# Each test runs beside a display server of its own (tests/e2e/with_display.sh).
find_program(KORVANEST_XVFB Xvfb REQUIRED)
set(KORVANEST_E2E_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with Debian's selenium module")

function(korvanest_add_window_test name script)
  cmake_parse_arguments(arg "SERVERS" "TIMEOUT" "" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 600)
  endif()
  add_test(NAME ${name}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/with_display.sh
            ${KORVANEST_E2E_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/${script}
            --binary $<TARGET_FILE:korvanest>
            --artifacts ${CMAKE_CURRENT_BINARY_DIR}/artifacts)
  set(properties)
  if(arg_SERVERS)
    include(${PROJECT_SOURCE_DIR}/tests/integration/servers/test_servers.cmake)
    # The fixture's properties first: this test keeps its own label.
    set(properties ${KORVANEST_INTEGRATION_TEST_PROPERTIES})
  endif()
  # A window test drives a web view, a display server and the program at once: each
  # counts for two of ctest's job slots, so a full parallel run does not starve them.
  # The window tests are the run's longest: a high cost starts them first.
  list(APPEND properties LABELS e2e TIMEOUT ${arg_TIMEOUT} PROCESSORS 2 COST 1000)
  set_tests_properties(${name} PROPERTIES ${properties})
endfunction()
