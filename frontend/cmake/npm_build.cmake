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

# Every tree builds the same front end into the same folder: a build that
# another tree made of the inputs as they stand now is used as it is. Its
# stamp carries the time the build started, so that a file changed while it
# ran is built again.
set(built_stamp "${SOURCE_DIR}/build/.korvanest-built.stamp")
if(EXISTS "${built_stamp}" AND EXISTS "${SOURCE_DIR}/build/index.html")
  # Folders are listed too: a file added or removed changes its folder's time.
  file(GLOB_RECURSE inputs LIST_DIRECTORIES true "${SOURCE_DIR}/src/*" "${SOURCE_DIR}/static/*")
  list(APPEND inputs "${SOURCE_DIR}/src" "${SOURCE_DIR}/static")
  list(APPEND inputs "${SOURCE_DIR}/package.json" "${SOURCE_DIR}/package-lock.json" "${SOURCE_DIR}/svelte.config.js"
       "${SOURCE_DIR}/vite.config.ts" "${SOURCE_DIR}/tsconfig.json" "${CMAKE_CURRENT_LIST_FILE}" "${ci_stamp}")
  set(current TRUE)
  foreach(input IN LISTS inputs)
    if(NOT "${built_stamp}" IS_NEWER_THAN "${input}")
      set(current FALSE)
      break()
    endif()
  endforeach()
  if(current)
    message(STATUS "front end: up to date in ${SOURCE_DIR}/build")
    file(TOUCH "${STAMP}")
    return()
  endif()
endif()

message(STATUS "front end: npm run build")
set(started_stamp "${SOURCE_DIR}/.korvanest-build-started.stamp")
file(TOUCH "${started_stamp}")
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

file(RENAME "${started_stamp}" "${built_stamp}")
file(TOUCH "${STAMP}")
