# docs/troubleshooting.md explains the error texts a user can meet. This
# check (the CTest test "troubleshooting_docs") holds a fixed part of each
# text and fails when one of them is no longer in the sources (the message
# changed: update the page and this list) or not on the page:
#   cmake -DSOURCE_DIR=... -P scripts/check_troubleshooting.cmake
cmake_policy(SET CMP0007 NEW)
# No text may hold a semicolon: CMake would split it into two list items.
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=DIR -P check_troubleshooting.cmake")
endif()
set(texts
  # Start-up, the listener, certificates and mutual TLS.
  "This binary is a plugin. These are not meant to be executed directly."
  "plugin init error"
  "Couldn't bind plugin TCP listener"
  "server sent invalid plugin version"
  "client cert provided but failed to parse"
  "failed to generate client certificate"
  "failed to parse client certificate"
  "Error preparing plugin: "
  "plugin received interrupt signal, ignoring"
  "error creating the multiplexed connection: "
  "cannot load the HTTP client library libcurl ("
  "install libcurl (on Debian: the package libcurl4)"
  "libcurl 7.80.0 or later is needed"
  "cannot start the HTTP client library libcurl: "
  # Configuration.
  ": required field is not set"
  " must be an absolute https URL, or an http URL whose host is a loopback "
  "http is only allowed to a loopback host, not "
  "it carries user information"
  "it carries a query or fragment"
  "it is not an absolute URL"
  "the provider is not configured: a successful Configure must come before this resource "
  ": conflicts with "
  "Null value found in list"
  # The operations' prefixes and the service's refusals.
  "Error creating StatusCake Test: "
  "Error Getting StatusCake Test Details for "
  "Error Updating StatusCake Test: "
  "Error Deleting StatusCake Test: the service refused without a reason"
  "HTTP error: "
  "the service created or changed test "
  "could not be read in full: "
  "also reports the error "
  # Replies and their limits.
  "cannot read the reply as JSON: "
  "cannot read the reply: the test details are null"
  " is out of range"
  " holds more than "
  " list elements in all"
  "JSON nested deeper than "
  "the reply body is longer than "
  "out of memory while reading the reply"
  # Connections and time limits.
  "no connection within "
  "no reply byte for "
  " reply bytes in "
  "the request was abandoned"
  "the host cancelled the call"
  "the call's deadline passed"
  "abandoned: the plug-in is stopping"
  "the connection closed without a reply"
  "the request is not sent again"
  # Identifiers.
  "parsing test identifier "
  "invalid syntax"
  "value out of range"
  " names no test"
  "[WARN] Error setting node locations: "
)
file(GLOB_RECURSE sources ${SOURCE_DIR}/src/*.cc ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h)
set(code "")
foreach(f ${sources})
  file(READ ${f} text)
  string(APPEND code "${text}")
endforeach()
file(READ ${SOURCE_DIR}/docs/troubleshooting.md page)
# The page's lines are wrapped: a text may run over a line end.
string(REGEX REPLACE "[ \n]+" " " page "${page}")
set(failures "")
foreach(t IN LISTS texts)
  # As a C++ string literal: quotes escaped.
  string(REPLACE "\"" "\\\"" literal "${t}")
  string(FIND "${code}" "${literal}" in_code)
  if(in_code EQUAL -1)
    string(APPEND failures "  \"${t}\" is no longer in src/: update docs/troubleshooting.md and this list\n")
  endif()
  string(STRIP "${t}" stem)
  string(REGEX REPLACE "^[:;] *" "" stem "${stem}")
  string(REGEX REPLACE " *[(:]$" "" stem "${stem}")
  string(FIND "${page}" "${stem}" on_page)
  if(on_page EQUAL -1)
    string(APPEND failures "  \"${stem}\" is not explained in docs/troubleshooting.md\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "docs/troubleshooting.md and the error texts of src/ disagree:\n${failures}")
endif()
list(LENGTH texts n)
message(STATUS "${n} error texts of src/ are explained in docs/troubleshooting.md")
