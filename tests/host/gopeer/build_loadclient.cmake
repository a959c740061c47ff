# Copies the Go reference peer from SOURCE to DEST and builds it there with
# its own build.sh (offline, GOPATH mode). The build cache is Go's own (the
# user's, which Go trims itself), so that the build trees of one checkout
# (the normal, sanitizer and Windows ones) compile grpc-go once between them;
# without one, build.sh keeps a cache in DEST.
#   cmake -DSOURCE=DIR -DDEST=DIR [-DGO=PROGRAM] -P build_loadclient.cmake
if(NOT SOURCE OR NOT DEST)
  message(FATAL_ERROR "usage: cmake -DSOURCE=DIR -DDEST=DIR -P build_loadclient.cmake")
endif()
file(MAKE_DIRECTORY ${DEST})
# The sources only: whatever a build left in SOURCE stays behind.
file(COPY ${SOURCE}/ DESTINATION ${DEST} NO_SOURCE_PERMISSIONS
  PATTERN .gopath EXCLUDE PATTERN .gocache EXCLUDE PATTERN .tools EXCLUDE
  PATTERN bin EXCLUDE PATTERN results EXCLUDE)
if(GO AND NOT DEFINED ENV{GOCACHE})
  execute_process(COMMAND ${GO} env GOCACHE OUTPUT_VARIABLE cache OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(status EQUAL 0 AND IS_ABSOLUTE "${cache}")
    set(ENV{GOCACHE} ${cache})
  endif()
endif()
execute_process(COMMAND sh ${DEST}/build.sh WORKING_DIRECTORY ${DEST} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building the Go reference peer in ${DEST} failed (${status})")
endif()
