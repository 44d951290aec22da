# Refuses an include of core/lifecycle/<library>/internal.h from a file outside that library's
# folder: what the other libraries may call is in each library's public headers. Run by CTest as
# `cmake -DROOT=<source tree> -P check_internal_includes.cmake`; each offending file is named.
#
cmake_minimum_required(VERSION 3.25)

file(GLOB_RECURSE sources RELATIVE ${ROOT}
  ${ROOT}/src/*.h ${ROOT}/src/*.cc ${ROOT}/tests/*.h ${ROOT}/tests/*.cc
  ${ROOT}/bench/*.h ${ROOT}/bench/*.cc ${ROOT}/cmd/*.h ${ROOT}/cmd/*.cc)
set(offending "")
foreach(source IN LISTS sources)
  file(STRINGS ${ROOT}/${source} includes REGEX "^#include \"core/lifecycle/.+/internal\\.h\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"core/lifecycle/(.+)/internal\\.h\".*" "\\1" library "${line}")
    string(FIND "${source}" "src/core/lifecycle/${library}/" at)
    if(NOT at EQUAL 0)
      list(APPEND offending "${source}: includes core/lifecycle/${library}/internal.h")
    endif()
  endforeach()
endforeach()
if(offending)
  list(JOIN offending "\n  " text)
  message(FATAL_ERROR "a library's internal.h is included from outside its folder:\n  ${text}\n"
                      "include the library's public header instead")
endif()
