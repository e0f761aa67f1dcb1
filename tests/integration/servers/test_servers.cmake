# Shared by every integration test folder: where this build's throw-away
# servers live, and the CTest properties that make a test wait for them.
#   gtest_discover_tests(my_tests PROPERTIES ${KORVANEST_INTEGRATION_TEST_PROPERTIES})
set(KORVANEST_TEST_SERVERS_DIR ${CMAKE_BINARY_DIR}/test-servers)
set(KORVANEST_INTEGRATION_TEST_PROPERTIES
  LABELS integration
  FIXTURES_REQUIRED test_servers
  ENVIRONMENT KORVANEST_TEST_ENV=${KORVANEST_TEST_SERVERS_DIR}/env)
