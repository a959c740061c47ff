# The version is written once, in project() of CMakeLists.txt; the documents
# that show it to users are checked against it here (the CTest test
# "version_docs"), so a new version that leaves one of them behind fails:
#   cmake -DSOURCE_DIR=... -DVERSION=x.y.z -P scripts/check_version.cmake
# Checked: every version beside the provider's name (archive names, install
# paths), every path folder and every "version X.Y.Z" in README.md and
# docs/*.md, and that the newest section of CHANGELOG.md (which names the
# earlier versions too) is this version. Versions of other software (libcurl 7.80.0) stand in other forms.
if(NOT SOURCE_DIR OR NOT VERSION)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=DIR -DVERSION=X.Y.Z -P check_version.cmake")
endif()
set(v "[0-9]+\\.[0-9]+\\.[0-9]+")
file(GLOB docs ${SOURCE_DIR}/docs/*.md)
set(failures "")
set(found 0)
foreach(doc ${SOURCE_DIR}/README.md ${docs})
  file(READ ${doc} text)
  file(RELATIVE_PATH name ${SOURCE_DIR} ${doc})
  string(REGEX MATCHALL "statuscake-provider[-/\\\\]${v}|[ \t\n]${v}[/\\\\]|[Vv]ersion `?${v}" hits "${text}")
  foreach(hit ${hits})
    string(REGEX MATCH "${v}" got "${hit}")
    math(EXPR found "${found} + 1")
    if(NOT got STREQUAL VERSION)
      string(STRIP "${hit}" hit)
      string(APPEND failures "  ${name}: \"${hit}\" names ${got}, not ${VERSION}\n")
    endif()
  endforeach()
endforeach()
file(STRINGS ${SOURCE_DIR}/CHANGELOG.md sections REGEX "^## ")
list(GET sections 0 newest)
if(NOT newest MATCHES "^## ${VERSION}( |$)")
  string(APPEND failures "  CHANGELOG.md: the newest section is \"${newest}\", not ${VERSION}\n")
endif()
if(found EQUAL 0)
  string(APPEND failures "  no document names the version at all\n")
endif()
if(failures)
  message(FATAL_ERROR "The documents disagree with project() VERSION ${VERSION}:\n${failures}")
endif()
message(STATUS "${found} mentions of version ${VERSION} agree with project()")
