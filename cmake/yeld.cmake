# Helpers shared by every component's CMakeLists.txt.

# Warnings are errors in our own code by default (scripts/build and CI); a packager building with
# another compiler can turn that off with -DYELD_WERROR=OFF.
option(YELD_WERROR "Treat warnings in the project's own code as errors" ON)
set(YELD_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wno-missing-field-initializers)
if(YELD_WERROR)
  list(APPEND YELD_WARNINGS -Werror)
endif()

# Start-up. yeld runs once for every tool call of an agent, so the programs' start must cost
# little more than an empty process. Measured on `yeld --version` (Release, Linux):
# - libcrypto serves one hash. Loaded as a shared library it costs more at every start (loading,
#   its relocations, its CPU probe) than the whole command; linked statically only what the hash
#   needs comes along. A build folder configured earlier found the shared one: find it again.
if(NOT WIN32)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  if(OPENSSL_CRYPTO_LIBRARY AND NOT OPENSSL_CRYPTO_LIBRARY MATCHES "\\.a$")
    unset(OPENSSL_CRYPTO_LIBRARY CACHE)
  endif()
  # utf8proc likewise: one shared library fewer to find, map and relocate at every start.
  if(UTF8PROC_LIBRARY AND NOT UTF8PROC_LIBRARY MATCHES "\\.a$")
    unset(UTF8PROC_LIBRARY CACHE)
  endif()
  find_library(UTF8PROC_LIBRARY NAMES libutf8proc.a utf8proc REQUIRED)
  # zlib likewise: only an update inflates, yet a shared libz is found, mapped and relocated at
  # every start (nine system calls and five page faults of a hook call).
  set(ZLIB_USE_STATIC_LIBS ON)
  foreach(var ZLIB_LIBRARY ZLIB_LIBRARY_RELEASE ZLIB_LIBRARY_DEBUG)
    if(${var} AND NOT ${var} MATCHES "\\.a$")
      unset(${var} CACHE)
    endif()
  endforeach()
endif()

include(GNUInstallDirs)

# yeld_program(<target>): a program users run, defined in a folder of its own. Beside the
# warnings, on Linux: the C++ runtime linked in (loading libstdc++.so and binding its symbols took
# a third of the start), libraries nothing calls left out, unused sections dropped, relative
# relocations packed (fewer pages written at load time).
# The C driver links it, with the static libstdc++ named last and no libm: g++ and CMake's C++
# link add libm, which only code that --gc-sections drops refers to, but --as-needed decides
# before the sections are dropped and kept libm, one more library to map and relocate at every
# start. A function the program does call from libm fails the link instead. (Both variables are
# set for the program's folder.)
# Every program lands in build/bin, beside the others, as an installation lays them out (`yeld`
# finds `yeldd` next to itself), and `cmake --install` puts them together in <prefix>/bin.
function(yeld_program target)
  target_compile_options(${target} PRIVATE ${YELD_WARNINGS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The build stamp another program reads back (src/buildinfo): nothing refers to it, so the
  # linker is told to keep it.
  target_link_libraries(${target} PRIVATE yeld_buildinfo_stamp)
  target_link_options(${target} PRIVATE -Wl,--undefined=yeld_build_stamp)
  if(WIN32)
    # Its icon (drawn at build time), manifest (longPathAware, asInvoker) and version resource.
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(YELD_RC_ICON ${CMAKE_CURRENT_BINARY_DIR}/${target}.ico)
    add_custom_command(OUTPUT ${YELD_RC_ICON}
      COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/windows/make_icon.py ${YELD_RC_ICON}
      DEPENDS ${PROJECT_SOURCE_DIR}/cmake/windows/make_icon.py
      COMMENT "Drawing the icon of ${target}")
    set(YELD_RC_NAME ${target})
    set(YELD_RC_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.manifest ${YELD_RC_MANIFEST} @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.rc.in
                   ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}.rc PROPERTIES OBJECT_DEPENDS ${YELD_RC_ICON})
  endif()
  if(NOT WIN32)
    set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
    target_link_options(${target} PRIVATE -static-libgcc -Wl,--as-needed -Wl,--gc-sections
                        -Wl,-z,pack-relative-relocs)
    set(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "" PARENT_SCOPE)
    set(libs "-Wl,-Bstatic -lstdc++ -Wl,-Bdynamic")
    # Unoptimised, the compiler calls libm where it would otherwise inline (fmt's ceil).
    if(CMAKE_BUILD_TYPE STREQUAL "Debug")
      string(APPEND libs " -lm")
    endif()
    set(CMAKE_C_STANDARD_LIBRARIES "${libs}" PARENT_SCOPE)
  endif()
endfunction()

# Third-party headers from Debian's packages, exposed through a folder that holds only them, so
# the Windows cross build never sees the rest of /usr/include. fmt is compiled once (src/fmtlib);
# every component links yeld_third_party, which brings it.
function(yeld_third_party)
  set(tp ${CMAKE_BINARY_DIR}/third_party/include)
  file(MAKE_DIRECTORY ${tp})
  foreach(entry fmt:libfmt-dev nlohmann:nlohmann-json3-dev CLI:libcli11-dev toml++:libtomlplusplus-dev)
    string(REPLACE ":" ";" entry ${entry})
    list(GET entry 0 name)
    list(GET entry 1 package)
    if(NOT EXISTS /usr/include/${name})
      message(FATAL_ERROR "/usr/include/${name} is missing: install Debian's ${package} (scripts/setup)")
    endif()
    if(NOT EXISTS ${tp}/${name})
      file(CREATE_LINK /usr/include/${name} ${tp}/${name} SYMBOLIC)
    endif()
  endforeach()
  add_library(yeld_third_party_headers INTERFACE)
  target_include_directories(yeld_third_party_headers SYSTEM INTERFACE ${tp})
  add_library(yeld_third_party INTERFACE)
  target_link_libraries(yeld_third_party INTERFACE yeld_third_party_headers yeld_fmt)

  if(WIN32)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    add_library(yeld_gtest INTERFACE)
    target_link_libraries(yeld_gtest INTERFACE gtest gmock)
  else()
    find_package(GTest REQUIRED)
    find_package(Threads REQUIRED)
    add_library(yeld_gtest INTERFACE)
    target_link_libraries(yeld_gtest INTERFACE GTest::gtest GTest::gmock Threads::Threads)
  endif()
endfunction()

# Keeps only the sources meant for the target platform: name_win.cc on Windows, name_posix.cc
# elsewhere; everything else is portable.
function(yeld_platform_sources out)
  set(result)
  foreach(src IN LISTS ARGN)
    if(src MATCHES "_win(_test)?\\.cc$")
      if(WIN32)
        list(APPEND result ${src})
      endif()
    elseif(src MATCHES "_posix(_test)?\\.cc$")
      if(NOT WIN32)
        list(APPEND result ${src})
      endif()
    else()
      list(APPEND result ${src})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# yeld_library(<name> SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...])
# Defines the static library yeld_<name> and, when TESTS are given, the test program
# yeld_<name>_test registered with CTest.
function(yeld_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  yeld_platform_sources(srcs ${ARG_SOURCES})
  set(target yeld_${name})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_compile_options(${target} PRIVATE ${YELD_WARNINGS})
    target_link_libraries(${target} PUBLIC yeld_third_party ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE yeld_third_party ${ARG_DEPS})
  endif()
  if(ARG_TESTS AND BUILD_TESTING)
    yeld_platform_sources(tests ${ARG_TESTS})
    # A library whose tests are all for the other platform has no test program here.
    if(tests)
      yeld_test(${name} SOURCES ${tests} DEPS ${target} ${ARG_TEST_DEPS})
    endif()
  endif()
endfunction()

# yeld_test(<name> SOURCES ... DEPS ...): one GoogleTest program. Natively each of its test cases
# is a CTest entry of its own ("<name>.Suite.Case"), listed when CTest runs, so `ctest -j` spreads
# one long program over every core; the cross build's programs run under Wine instead.
include(GoogleTest)
function(yeld_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target yeld_${name}_test)
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${YELD_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} yeld_test_support yeld_gtest)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${target})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  else()
    gtest_discover_tests(${target} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST
                         DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 LABELS ${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY YELD_TEST_PROGRAMS ${target})
endfunction()

# yeld_start_order(<target> <list>): lays out the target's text with the input sections named in
# <list> (one linker input-section description a line, made by bench/start-order) side by side
# with the static initialisers at the front of the text, next to the program's entry (.init, the
# PLT) and ahead of the cold code and the rest. A fault in a program's text maps the 64 KB around
# it; the code a start runs, scattered over the text, costs one such fault per window it touches
# at every start. GNU ld has no ordering option, so the layout is the linker's own default script
# (asked of it at configure time, with the options that choose it) with the list inserted into its
# .text, which stays one section as debuggers and profilers expect. A linker that gives no such
# script keeps its own layout; a stale entry matches nothing and only costs speed.
function(yeld_start_order target list)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  if(WIN32)
    return()
  endif()
  set(probe ${CMAKE_CURRENT_BINARY_DIR}/start-order-probe)
  file(WRITE ${probe}.c "int main(void) { return 0; }\n")
  separate_arguments(flags UNIX_COMMAND "${CMAKE_EXE_LINKER_FLAGS}")
  execute_process(COMMAND ${CMAKE_C_COMPILER} ${flags} -Wl,--verbose -Wl,-z,pack-relative-relocs
                          ${probe}.c -o ${probe}
                  OUTPUT_VARIABLE out ERROR_QUIET RESULT_VARIABLE rc)
  set(bar "==================================================")
  string(FIND "${out}" "${bar}\n" begin)
  string(FIND "${out}" "\n${bar}" end REVERSE)
  set(anchor "    *(.text.unlikely .text.*_unlikely .text.unlikely.*)\n")
  if(NOT rc EQUAL 0 OR begin EQUAL -1 OR end LESS_EQUAL begin)
    message(STATUS "${target}: the linker gave no default script; its text keeps the linker's layout")
    return()
  endif()
  string(LENGTH "${bar}\n" skip)
  math(EXPR begin "${begin} + ${skip}")
  math(EXPR length "${end} - ${begin} + 1")
  string(SUBSTRING "${out}" ${begin} ${length} script)
  string(FIND "${script}" "${anchor}" at)
  if(at EQUAL -1)
    message(STATUS "${target}: the linker's default script is not the one expected; its text keeps the linker's layout")
    return()
  endif()
  file(STRINGS ${list} entries REGEX "^[^#]")
  list(PREPEND entries "*(.text.startup .text.startup.*)")
  list(TRANSFORM entries PREPEND "    ")
  list(JOIN entries "\n" listed)
  string(REPLACE "${anchor}" "${listed}\n${anchor}" script "${script}")
  set(ld ${CMAKE_CURRENT_BINARY_DIR}/${target}-start-order.ld)
  file(WRITE ${ld}.new "${script}")
  configure_file(${ld}.new ${ld} COPYONLY)
  target_link_options(${target} PRIVATE -Wl,-T,${ld})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ld})
endfunction()
