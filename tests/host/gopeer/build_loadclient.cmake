# Copies the Go reference peer from SOURCE to DEST and builds it there with
# its own build.sh (offline, GOPATH mode); the Go build cache stays in DEST,
# so a later run builds only what changed.
#   cmake -DSOURCE=DIR -DDEST=DIR -P build_loadclient.cmake
if(NOT SOURCE OR NOT DEST)
  message(FATAL_ERROR "usage: cmake -DSOURCE=DIR -DDEST=DIR -P build_loadclient.cmake")
endif()
file(MAKE_DIRECTORY ${DEST})
# The sources only: whatever a build left in SOURCE stays behind.
file(COPY ${SOURCE}/ DESTINATION ${DEST} NO_SOURCE_PERMISSIONS
  PATTERN .gopath EXCLUDE PATTERN .gocache EXCLUDE PATTERN .tools EXCLUDE
  PATTERN bin EXCLUDE PATTERN results EXCLUDE)
execute_process(COMMAND sh ${DEST}/build.sh WORKING_DIRECTORY ${DEST} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building the Go reference peer in ${DEST} failed (${status})")
endif()
