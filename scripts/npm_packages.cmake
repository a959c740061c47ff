# Installs the npm packages of the host-side suites (tests/host/package.json,
# at the versions of its package-lock.json) when they are missing or older
# than the lock file, by the same rule as scripts/setup; otherwise does
# nothing. The CTest test "host_npm_packages" runs it once before every host
# suite (a fixture), so that a hand build's ctest works on a fresh clone:
#   cmake -DHOST_DIR=tests/host -DNPM=npm -P scripts/npm_packages.cmake
if(NOT HOST_DIR OR NOT NPM)
  message(FATAL_ERROR "usage: cmake -DHOST_DIR=DIR -DNPM=PROGRAM -P npm_packages.cmake")
endif()
set(lock ${HOST_DIR}/package-lock.json)
# npm writes this copy of the lock file into node_modules after an install.
set(installed ${HOST_DIR}/node_modules/.package-lock.json)
if(EXISTS ${installed} AND NOT ${lock} IS_NEWER_THAN ${installed})
  message(STATUS "the npm packages in ${HOST_DIR}/node_modules are up to date")
  return()
endif()
message(STATUS "installing the npm packages of ${HOST_DIR} (npm ci)")
execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${HOST_DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "npm ci in ${HOST_DIR} failed (${status}); it needs the npm registry, or run it by hand")
endif()
