# Runs the front end's npm build: `npm ci` when node_modules is missing or older
# than package-lock.json, then `npm run build`, then touches STAMP.
# Called in script mode:
#   cmake -DNPM=<npm> -DSOURCE_DIR=<frontend> -DSTAMP=<file> -P npm_build.cmake
# Every build directory builds into the same source folder, so concurrent builds
# take a lock instead of running npm over each other.

foreach(var NPM SOURCE_DIR STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "npm_build.cmake: ${var} is not set")
  endif()
endforeach()

file(LOCK "${SOURCE_DIR}/.npm-build.lock" GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE lock_result)
if(NOT lock_result STREQUAL "0")
  message(FATAL_ERROR "front end build: could not lock ${SOURCE_DIR}/.npm-build.lock: ${lock_result}")
endif()

set(ci_stamp "${SOURCE_DIR}/node_modules/.korvanest-npm-ci.stamp")
if(NOT EXISTS "${ci_stamp}" OR "${SOURCE_DIR}/package-lock.json" IS_NEWER_THAN "${ci_stamp}")
  message(STATUS "front end: npm ci")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund
    WORKING_DIRECTORY "${SOURCE_DIR}"
    RESULT_VARIABLE ci_result)
  if(NOT ci_result EQUAL 0)
    message(FATAL_ERROR "front end: npm ci failed (${ci_result})")
  endif()
  file(TOUCH "${ci_stamp}")
endif()

message(STATUS "front end: npm run build")
execute_process(
  COMMAND "${NPM}" run build
  WORKING_DIRECTORY "${SOURCE_DIR}"
  RESULT_VARIABLE build_result)
if(NOT build_result EQUAL 0)
  message(FATAL_ERROR "front end: npm run build failed (${build_result})")
endif()
if(NOT EXISTS "${SOURCE_DIR}/build/index.html")
  message(FATAL_ERROR "front end: the build wrote no build/index.html")
endif()

file(TOUCH "${STAMP}")
