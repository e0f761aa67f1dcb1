# The sample database shipped as the resource "korvanest-sample.db": built
# from korvanest-sample.sql by running the script into an empty file.
#
# KORVANEST_SAMPLE_DB is the path of the built file and korvanest_sample_db
# the target that builds it; whoever ships or copies the resource depends on
# that target.
include_guard(GLOBAL)

find_program(SQLITE3_EXECUTABLE sqlite3 REQUIRED)

set(KORVANEST_SAMPLE_DB_SQL ${CMAKE_CURRENT_LIST_DIR}/korvanest-sample.sql)
set(KORVANEST_SAMPLE_DB ${PROJECT_BINARY_DIR}/resources/korvanest-sample.db
    CACHE INTERNAL "Path of the built sample database")

add_custom_command(
  OUTPUT ${KORVANEST_SAMPLE_DB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/resources
  COMMAND ${CMAKE_COMMAND} -E rm -f ${KORVANEST_SAMPLE_DB}.tmp
  COMMAND ${SQLITE3_EXECUTABLE} -bail ${KORVANEST_SAMPLE_DB}.tmp ".read ${KORVANEST_SAMPLE_DB_SQL}"
  COMMAND ${CMAKE_COMMAND} -E rename ${KORVANEST_SAMPLE_DB}.tmp ${KORVANEST_SAMPLE_DB}
  DEPENDS ${KORVANEST_SAMPLE_DB_SQL}
  COMMENT "Building the sample database"
  VERBATIM)
add_custom_target(korvanest_sample_db ALL DEPENDS ${KORVANEST_SAMPLE_DB})
