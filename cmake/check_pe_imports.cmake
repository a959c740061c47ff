# Fails when the Windows executable FILE imports a DLL that is not part of
# every Windows installation (the MinGW runtime DLLs, a shared protobuf,
# nghttp2, OpenSSL or libcurl, ...): the executable must run from its own folder alone.
#   cmake -DFILE=prog.exe -DOBJDUMP=i686-w64-mingw32-objdump -P check_pe_imports.cmake
cmake_minimum_required(VERSION 3.25)
set(system_dlls
  kernel32.dll user32.dll advapi32.dll ws2_32.dll crypt32.dll bcrypt.dll msvcrt.dll
  shell32.dll ole32.dll iphlpapi.dll dbghelp.dll secur32.dll normaliz.dll wldap32.dll
  userenv.dll gdi32.dll ntdll.dll rpcrt4.dll shlwapi.dll)
execute_process(COMMAND ${OBJDUMP} -p ${FILE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${FILE} failed")
endif()
if(NOT dump MATCHES "file format pei-i386")
  message(FATAL_ERROR "${FILE} is not a 32-bit x86 PE executable")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" names "${dump}")
if(NOT names)
  message(FATAL_ERROR "${FILE}: objdump lists no imported DLL at all; the check would pass vacuously")
endif()
set(bad)
foreach(entry ${names})
  string(REGEX REPLACE "DLL Name: " "" dll "${entry}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" lower)
  if(NOT lower IN_LIST system_dlls)
    list(APPEND bad ${dll})
  endif()
endforeach()
if(bad)
  file(REMOVE ${FILE})
  message(FATAL_ERROR "${FILE} needs DLLs that Windows does not ship: ${bad}")
endif()
