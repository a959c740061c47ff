# Checks that the layers of src/ point one way, as docs/architecture.md draws
# them: a folder includes only headers of its own folder and of the folders
# below it, and its library links only libraries below it. Run by CTest (the
# test "layers"):
#
#   cmake -DSOURCE_DIR=<repository> -DLINKS_FILE=<build>/layers_links.txt -P scripts/check_layers.cmake
#
# LINKS_FILE lists each project library's direct link dependencies, one
# "library: dep;dep;..." per line; tests/CMakeLists.txt writes it at configure
# time. Exits with a failure and one line per offence when a layer uses one
# above it (or beside it), or when the table below has a cycle.

cmake_minimum_required(VERSION 3.25)

# What each folder of src/ may use directly; what those use may be used too.
# "protocol" is the library of generated protocol code (*.pb.h). "main" is
# src/main.cpp.
set(uses_base "")
set(uses_platform base)
set(uses_apiclient base platform)
set(uses_plugin/definition base)
set(uses_statuscake base apiclient plugin/definition)
set(uses_protocol "")
set(uses_plugin/codec base protocol)
set(uses_plugin/provider base platform plugin/definition plugin/codec protocol)
set(uses_plugin/mux base)
set(uses_plugin/rpc base plugin/mux)
set(uses_plugin/tls base platform plugin/mux)
set(uses_plugin/log base platform)
set(uses_plugin/negotiation base platform plugin/definition plugin/h2)
set(uses_plugin/h2 base)
set(uses_plugin/broker base)
set(uses_plugin/h2services plugin/h2 plugin/provider plugin/broker protocol)
set(uses_plugin/h2server plugin/h2 plugin/h2services plugin/broker plugin/tls plugin/log plugin/negotiation)
set(uses_plugin/netrpc plugin/mux plugin/rpc plugin/tls plugin/log plugin/negotiation plugin/provider
    plugin/codec plugin/definition)
set(uses_plugin/serve plugin/h2server plugin/netrpc plugin/provider plugin/negotiation plugin/log plugin/tls
    plugin/definition protocol)
set(uses_main plugin/serve statuscake apiclient)

set(folders base platform apiclient plugin/definition statuscake protocol plugin/codec plugin/provider
    plugin/mux plugin/rpc plugin/tls plugin/log plugin/negotiation plugin/h2 plugin/broker plugin/h2services plugin/h2server
    plugin/netrpc plugin/serve
    main)

# Headers of outside libraries that some folders alone may include, as
# "PREFIX=FOLDER[,FOLDER...]": an include <PREFIX...> anywhere else in src/
# fails.
set(external_headers "nghttp2/=plugin/h2")

# The library each folder builds.
function(library_of folder out)
  if(folder MATCHES "^plugin/(.*)$")
    set(${out} plugin_${CMAKE_MATCH_1} PARENT_SCOPE)
  elseif(folder STREQUAL "main")
    set(${out} statuscake-provider PARENT_SCOPE)
  else()
    set(${out} ${folder} PARENT_SCOPE)
  endif()
endfunction()

set(failures "")

# Everything each folder may use, directly or through the folders it uses;
# a folder that reaches itself is a cycle in the table.
foreach(folder ${folders})
  set(reach "")
  set(todo ${uses_${folder}})
  while(todo)
    list(POP_FRONT todo next)
    if(next STREQUAL folder)
      list(APPEND failures "the table has a cycle through ${folder}")
      break()
    endif()
    if(NOT next IN_LIST reach)
      list(APPEND reach ${next})
      list(APPEND todo ${uses_${next}})
    endif()
  endwhile()
  set(reach_${folder} ${reach})
endforeach()

# The folder a quoted include names, or "" for a header from outside src/.
function(folder_of_include path out)
  set(found "")
  if(path MATCHES "\\.pb\\.h$")
    set(found protocol)
  elseif(path MATCHES "^plugin/([a-z0-9_]+)/")
    set(found plugin/${CMAKE_MATCH_1})
  elseif(path MATCHES "^([a-z_]+)/")
    if(EXISTS ${SOURCE_DIR}/src/${CMAKE_MATCH_1})
      set(found ${CMAKE_MATCH_1})
    endif()
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Includes.
foreach(folder ${folders})
  if(folder STREQUAL "protocol")
    continue()
  elseif(folder STREQUAL "main")
    set(files ${SOURCE_DIR}/src/main.cpp)
  else()
    if(NOT IS_DIRECTORY ${SOURCE_DIR}/src/${folder})
      list(APPEND failures "src/${folder}: no such folder (the table is out of date)")
      continue()
    endif()
    file(GLOB files ${SOURCE_DIR}/src/${folder}/*.h ${SOURCE_DIR}/src/${folder}/*.cc)
  endif()
  foreach(file ${files})
    file(STRINGS ${file} angled REGEX "^[ \t]*#[ \t]*include[ \t]*<")
    foreach(line ${angled})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>.*$" "\\1" path "${line}")
      foreach(rule ${external_headers})
        string(REPLACE "=" ";" rule_parts "${rule}")
        list(GET rule_parts 0 prefix)
        list(GET rule_parts 1 owner)
        string(REPLACE "," ";" owners "${owner}")
        string(FIND "${path}" "${prefix}" at)
        if(at EQUAL 0 AND NOT folder IN_LIST owners)
          file(RELATIVE_PATH rel ${SOURCE_DIR} ${file})
          list(APPEND failures "${rel} includes <${path}>: only ${owner} may include <${prefix}...>")
        endif()
      endforeach()
    endforeach()
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" path "${line}")
      folder_of_include(${path} target)
      if(target STREQUAL "" OR target STREQUAL folder)
        continue()
      endif()
      if(NOT target IN_LIST reach_${folder})
        file(RELATIVE_PATH rel ${SOURCE_DIR} ${file})
        list(APPEND failures "${rel} includes \"${path}\": ${folder} may not use ${target}")
      endif()
    endforeach()
  endforeach()
endforeach()

# Source folders that the table does not know.
file(GLOB top_dirs LIST_DIRECTORIES true ${SOURCE_DIR}/src/* ${SOURCE_DIR}/src/plugin/*)
foreach(dir ${top_dirs})
  if(IS_DIRECTORY ${dir})
    file(RELATIVE_PATH rel ${SOURCE_DIR}/src ${dir})
    if(NOT rel STREQUAL "plugin" AND NOT rel IN_LIST folders)
      list(APPEND failures "src/${rel}: a folder the layer table does not list")
    endif()
  endif()
endforeach()

# Links.
if(NOT EXISTS "${LINKS_FILE}")
  list(APPEND failures "no link table at '${LINKS_FILE}'")
else()
  set(libraries "")
  foreach(folder ${folders})
    library_of(${folder} lib)
    set(folder_of_library_${lib} ${folder})
    list(APPEND libraries ${lib})
  endforeach()
  file(STRINGS ${LINKS_FILE} link_lines)
  foreach(line ${link_lines})
    string(REGEX MATCH "^([^:]+): (.*)$" matched "${line}")
    if(NOT matched)
      continue()
    endif()
    set(lib ${CMAKE_MATCH_1})
    set(deps "${CMAKE_MATCH_2}")
    set(folder ${folder_of_library_${lib}})
    foreach(dep ${deps})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      if(NOT dep IN_LIST libraries)
        continue()
      endif()
      set(target ${folder_of_library_${dep}})
      if(NOT target IN_LIST reach_${folder})
        list(APPEND failures "library ${lib} links ${dep}: ${folder} may not use ${target}")
      endif()
    endforeach()
  endforeach()
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "layers: a layer uses one that is not below it (docs/architecture.md):\n  ${text}")
endif()
message(STATUS "layers: every include and link points down")
