# Checks the rules of src/ that docs/architecture.md writes down. Run by CTest
# (the test "layers"):
#
#   cmake -DSOURCE_DIR=<repository> -DLINKS_FILE=<build>/layers_links.txt -P scripts/check_layers.cmake
#
# - The layers point one way, as docs/architecture.md draws them: a folder
#   includes only headers of its own folder and of the folders below it, and
#   its library links only libraries below it.
# - Headers of outside libraries (libcurl, OpenSSL, nghttp2, protobuf, MPFR,
#   msgpack, zlib, utf8proc, nlohmann) only in the folders the table below
#   names, some of them not in a folder's public headers; gRPC's nowhere.
# - Threads start only in base/thread.cc (base::StartThread).
#
# Every file under src/ but its CMakeLists.txt is read, whatever its name.
# LINKS_FILE lists each project library's direct link dependencies, one
# "library: dep;dep;..." per line; tests/CMakeLists.txt writes it at configure
# time. Exits with a failure and one line per offence, or when the table below
# has a cycle or does not match the folders of src/.

cmake_minimum_required(VERSION 3.25)

# What each folder of src/ may use directly; what those use may be used too.
# "protocol" is the library of generated protocol code (*.pb.h). "main" is
# the files directly under src/ (src/main.cpp, the executable's entry).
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

# Headers of outside libraries, by family: the folders that may include
# them (as <...> or "..."). An include of a family's header in any other
# folder fails; a family that no folder may include fails everywhere. A name
# ending in "/" stands for every header under it, any other for that header.
# System and standard headers are no family and stay free.
set(families curl openssl nghttp2 protobuf mpfr msgpack zlib utf8proc nlohmann grpc)
set(headers_curl curl/)
set(headers_openssl openssl/)
set(headers_nghttp2 nghttp2/)
set(headers_protobuf google/protobuf/)
set(headers_mpfr mpfr.h gmp.h gmpxx.h)
set(headers_msgpack msgpack.hpp msgpack/)
set(headers_zlib zlib.h)
set(headers_utf8proc utf8proc.h)
set(headers_nlohmann nlohmann/)
set(headers_grpc grpc/ grpcpp/ grpc++/)
set(includers_curl apiclient)
set(includers_openssl plugin/tls)
set(includers_nghttp2 plugin/h2)
# Only the generated messages (*.pb.h, outside src/) include protobuf.
set(includers_protobuf "")
set(includers_mpfr plugin/codec)
set(includers_msgpack plugin/codec)
set(includers_zlib plugin/definition)
set(includers_utf8proc base plugin/codec)
set(includers_nlohmann apiclient plugin/codec plugin/provider plugin/rpc plugin/netrpc)
# The protocol-5 server is our own (plugin/h2 on nghttp2): nothing of gRPC's.
set(includers_grpc "")

# Families that a folder may include in its own files but not in its public
# headers: those that a file of another folder of src/ includes, directly or
# through the folder's other headers. Its users then need nothing of them.
set(private_apiclient curl nlohmann)
set(private_plugin/tls openssl)
# Public headers that include a private family all the same, as
# "HEADER=FAMILY", each with its reason:
# - apiclient/errors.h: updateError keeps the service's Issues as read, a
#   nlohmann::json, so statuscake's resource compiles nlohmann through it.
set(private_exceptions "apiclient/errors.h=nlohmann")

# The one file that may start a thread (base::StartThread): a line anywhere
# else in src/ that constructs a std::thread fails (see thread_start_in
# below); naming the type (a member, a Result<std::thread>) is free.
set(thread_starter base/thread.cc)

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
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The folder of the table that holds a file (its path under src/): the
# nearest listed folder above it; files directly under src/ are "main".
function(folder_of_file rel out)
  get_filename_component(dir ${rel} DIRECTORY)
  set(found "")
  if(dir STREQUAL "")
    set(found main)
  endif()
  while(found STREQUAL "" AND NOT dir STREQUAL "")
    if(dir IN_LIST folders AND NOT dir STREQUAL "main" AND NOT dir STREQUAL "protocol")
      set(found ${dir})
    else()
      get_filename_component(dir ${dir} DIRECTORY)
    endif()
  endwhile()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The family of an outside header, or "".
function(family_of_header path out)
  set(found "")
  foreach(family ${families})
    foreach(name ${headers_${family}})
      if(name MATCHES "/$")
        string(FIND "${path}" "${name}" at)
        if(at EQUAL 0)
          set(found ${family})
        endif()
      elseif(path STREQUAL name)
        set(found ${family})
      endif()
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The lines of a file as a list, one element a line: a backslash, bracket or
# semicolon, which would escape, join or split elements, stands in as a
# control character (their names below).
string(ASCII 1 backslash)
string(ASCII 2 open_bracket)
string(ASCII 3 close_bracket)
string(ASCII 4 semicolon)
function(src_lines file out)
  file(READ ${file} text)
  string(REPLACE "\\" "${backslash}" text "${text}")
  string(REPLACE "[" "${open_bracket}" text "${text}")
  string(REPLACE "]" "${close_bracket}" text "${text}")
  string(REPLACE ";" "${semicolon}" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# What in a line of code starts a thread, or "": std::thread(...),
# std::thread t(...), std::thread{...} (so also new std::thread(...)),
# make_unique or make_shared of one with arguments, the same of a
# std::jthread, or std::async. Comments and string literals are left out,
# and so is an empty argument list (a default-constructed thread starts
# nothing). Not seen: a thread constructed in place in a container
# (emplace_back) or through an alias of the type. LINE is one of src_lines.
function(thread_start_in out line)
  set(found "")
  if(line MATCHES "std::(j?thread|async)")
    string(REGEX REPLACE "\"([^\"${backslash}]|${backslash}.)*\"" "\"\"" code "${line}")
    string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " code "${code}")
    string(REGEX REPLACE "//.*$" "" code "${code}")
    string(REGEX REPLACE "\\([ \t]*\\)|\\{[ \t]*\\}" "" code "${code}")
    # One form at a time: a MATCHES that fails clears CMAKE_MATCH_0.
    foreach(form "std::j?thread([ \t]+[A-Za-z_][A-Za-z0-9_]*)?[ \t]*[({]"
            "make_(unique|shared)[ \t]*<[ \t]*std::j?thread[ \t]*>[ \t]*\\(" "std::async[ \t]*[(<]")
      if(found STREQUAL "" AND code MATCHES "${form}")
        set(found "${CMAKE_MATCH_0}")
      endif()
    endforeach()
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

foreach(folder ${folders})
  if(NOT folder STREQUAL "protocol" AND NOT folder STREQUAL "main" AND NOT IS_DIRECTORY ${SOURCE_DIR}/src/${folder})
    list(APPEND failures "src/${folder}: no such folder (the table is out of date)")
  endif()
endforeach()

# Every file under src/ but the build files: its includes, and whether a line
# starts a thread (the lines are found again below, only in such a file).
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*)
list(FILTER files EXCLUDE REGEX "(^|/)CMakeLists\\.txt$|\\.cmake$")
list(SORT files)
set(scanned "")
foreach(rel ${files})
  folder_of_file(${rel} folder)
  if(folder STREQUAL "")
    list(APPEND failures "src/${rel}: in no folder of the layer table")
    continue()
  endif()
  list(APPEND scanned ${rel})
  set(folder_${rel} ${folder})
  src_lines(${SOURCE_DIR}/src/${rel} all_lines)
  set(lines ${all_lines})
  list(FILTER lines INCLUDE REGEX "#[ \t]*include|std::(j?thread|async)")
  set(quoted_${rel} "")
  set(angled_${rel} "")
  set(threads_${rel} "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>")
      list(APPEND angled_${rel} "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\"")
      list(APPEND quoted_${rel} "${CMAKE_MATCH_1}")
    elseif(NOT threads_${rel})
      thread_start_in(threads_${rel} "${line}")
    endif()
  endforeach()
endforeach()

# The public headers of each folder: those a file of another folder includes,
# and those a public header includes from its own folder.
foreach(rel ${scanned})
  foreach(path ${quoted_${rel}})
    folder_of_include(${path} target)
    if(NOT target STREQUAL "" AND NOT target STREQUAL folder_${rel} AND NOT DEFINED public_via_${path})
      set(public_via_${path} src/${rel})
      list(APPEND public_todo ${path})
    endif()
  endforeach()
endforeach()
while(public_todo)
  list(POP_FRONT public_todo header)
  folder_of_include(${header} owner)
  foreach(path ${quoted_${header}})
    folder_of_include(${path} target)
    if(target STREQUAL owner AND NOT DEFINED public_via_${path})
      set(public_via_${path} src/${header})
      list(APPEND public_todo ${path})
    endif()
  endforeach()
endwhile()

foreach(rel ${scanned})
  set(folder ${folder_${rel}})
  # Outside headers, by family.
  set(shown_includes "")
  foreach(path ${angled_${rel}})
    list(APPEND shown_includes "<${path}>")
  endforeach()
  foreach(path ${quoted_${rel}})
    list(APPEND shown_includes "\"${path}\"")
  endforeach()
  foreach(shown ${shown_includes})
    string(REGEX REPLACE "^.(.*).$" "\\1" path "${shown}")
    family_of_header("${path}" family)
    if(family STREQUAL "")
      continue()
    endif()
    string(REPLACE ";" ">, <" names "${headers_${family}}")
    string(REGEX REPLACE "/(>|$)" "/...\\1" names "${names}")
    if(NOT folder IN_LIST includers_${family})
      if(includers_${family})
        string(REPLACE ";" ", " who "${includers_${family}}")
        list(APPEND failures "src/${rel} includes ${shown}: only ${who} may include ${family} (<${names}>)")
      else()
        list(APPEND failures "src/${rel} includes ${shown}: no folder of src/ may include ${family} (<${names}>)")
      endif()
    elseif(family IN_LIST private_${folder} AND DEFINED public_via_${rel}
           AND NOT "${rel}=${family}" IN_LIST private_exceptions)
      list(APPEND failures "src/${rel} includes ${shown}: a public header of ${folder} (included by\
 ${public_via_${rel}}) may not include ${family} (<${names}>)")
    endif()
  endforeach()
  # Headers of src/, by layer.
  foreach(path ${quoted_${rel}})
    folder_of_include(${path} target)
    if(target STREQUAL "" OR target STREQUAL folder)
      continue()
    endif()
    if(NOT target IN_LIST reach_${folder})
      list(APPEND failures "src/${rel} includes \"${path}\": ${folder} may not use ${target}")
    endif()
  endforeach()
  # Threads, with the line of each start.
  if(threads_${rel} AND NOT rel STREQUAL thread_starter)
    src_lines(${SOURCE_DIR}/src/${rel} all_lines)
    set(number 0)
    foreach(line IN LISTS all_lines)
      math(EXPR number "${number} + 1")
      thread_start_in(start "${line}")
      if(NOT start STREQUAL "")
        list(APPEND failures
             "src/${rel}:${number}: '${start}' starts a thread outside base::StartThread (${thread_starter})")
      endif()
    endforeach()
  endif()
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
  message(FATAL_ERROR "layers: the rules of docs/architecture.md are broken:\n  ${text}")
endif()
list(LENGTH scanned count)
message(STATUS "layers: ${count} files of src/; every include and link points down, outside headers only where"
        " allowed, threads only through base::StartThread")
