# Helpers shared by every folder. A folder's library takes every .cpp below it except tests
# (*_test.cpp), test-only programs (anything under a folder named testdata/ or fixtures/) and
# programs of their own (anything under a folder whose name ends in _program/, which its own
# CMakeLists.txt builds); new modules need no CMake edit.
#
# Libraries and test programs are unity builds (KOVRA_UNITY): a module's file-local helpers share
# one translation unit with its neighbours, so their names must not repeat within a library. Shared
# helpers belong in a header (core/ascii.hpp, core/json.hpp, core/result.hpp); a file-local one gets
# a name of its own.

# Warnings stop the build for developers and CI (KOVRA_WARNINGS_AS_ERRORS, on by default). `make run`
# turns it off: a user's build must not fail because another compiler version warns.
set(KOVRA_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(KOVRA_WARNINGS_AS_ERRORS)
  list(APPEND KOVRA_WARNINGS -Werror)
endif()

# Every library shares one precompiled header, built by the first library; every test program shares
# another, built by the first test program. (A library's objects are position-independent code and a
# program's are not, so one header cannot serve both.) All of them compile with the same flags.
function(kovra_shared_pch target header kind)
  get_property(_donor GLOBAL PROPERTY KOVRA_PCH_${kind})
  if(_donor)
    target_precompile_headers(${target} REUSE_FROM ${_donor})
  else()
    target_precompile_headers(${target} PRIVATE ${header})
    set_property(GLOBAL PROPERTY KOVRA_PCH_${kind} ${target})
  endif()
endfunction()

# A library's unity batches never mix its folders: a program that needs one module of a folder links
# that folder's batch, not a neighbour's (a batch that held a file of platform/shell beside one of
# platform/fs made every program that reads files load the whole GTK and WebKit stack). Each folder
# directly below the library's own is cut into batches of KOVRA_UNITY_BATCH files.
function(kovra_unity_batches_by_folder target dir sources)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
  foreach(_file ${sources})
    file(RELATIVE_PATH _rel ${dir} ${_file})
    string(REGEX MATCH "^[^/]+/" _folder "${_rel}")
    if(NOT _folder)
      set(_folder "top/")
    endif()
    string(REGEX REPLACE "[^A-Za-z0-9_]" "_" _key "${_folder}")
    if(NOT DEFINED _count_${_key})
      set(_count_${_key} 0)
    endif()
    math(EXPR _batch "${_count_${_key}} / ${KOVRA_UNITY_BATCH}")
    math(EXPR _count_${_key} "${_count_${_key}} + 1")
    set_source_files_properties(${_file} TARGET_DIRECTORY ${target}
      PROPERTIES UNITY_GROUP "${_key}${_batch}")
  endforeach()
endfunction()

function(kovra_library name dir)
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  list(FILTER _src EXCLUDE REGEX "_test\\.cpp$|/testdata/|/fixtures/|/bench_|_program/")
  if(_src)
    add_library(${name} STATIC ${_src})
    kovra_unity_batches_by_folder(${name} ${dir} "${_src}")
  else()
    add_library(${name} STATIC ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KOVRA_WARNINGS}>)
  kovra_shared_pch(${name} ${CMAKE_SOURCE_DIR}/cmake/pch.hpp LIBRARY)
endfunction()

# kovra_tests(<name> DIR <dir> LIBS <libs...> [WRAPPER <cmd...>] [LABELS <labels...>])
# One test program from every *_test.cpp below DIR; every test suite in it becomes one ctest test
# (cmake/KovraTestSuites.cmake).
# WRAPPER runs the program inside another command (xvfb-run, dbus-run-session, ...).
function(kovra_tests name)
  cmake_parse_arguments(T "" "DIR" "LIBS;WRAPPER;LABELS;SOURCES" ${ARGN})
  set(_src ${T_SOURCES})
  if(T_DIR)
    file(GLOB_RECURSE _found CONFIGURE_DEPENDS ${T_DIR}/*_test.cpp)
    list(APPEND _src ${_found})
  endif()
  if(NOT _src)
    return()
  endif()
  add_executable(${name} ${_src})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${KOVRA_WARNINGS})
  # In the sanitizer build (Debug) the tests' own code is compiled with -Og: the test bodies (assertion
  # macros, mostly) take about two thirds of -O1's compile time, while the template code they share
  # with the libraries (JSON, strings, streams; the linker keeps one copy, often the test's) stays
  # optimised enough that the tests run nearly as fast as with -O1 (-O0 made some ten times slower).
  # The program is linked position-dependent: every test suite runs as a process of its own, and a
  # sanitized position-independent program of this size spends a good part of each start relocating
  # itself.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-Og>)
  target_link_options(${name} PRIVATE $<$<CONFIG:Debug>:-no-pie>)
  kovra_shared_pch(${name} ${CMAKE_SOURCE_DIR}/cmake/pch_test.hpp TEST)
  # The suites are listed when ctest starts, from the program as built (listing at build time would
  # start every program, with its wrapper, on each rebuild); the list is kept until the program
  # changes.
  set(_suites "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake" CONTENT
"set(PROGRAM [==[$<TARGET_FILE:${name}>]==])
set(RUNNER [==[${T_WRAPPER}]==])
set(NAME [==[${name}]==])
set(OUT [==[${_suites}]==])
set(RESULTS_DIR [==[${KOVRA_TEST_RESULTS_DIR}]==])
set(PRIVATE_ROOT [==[${KOVRA_TEST_PRIVATE_ROOT}]==])
if(DEFINED ENV{KOVRA_TEST_PRIVATE_ROOT})
  set(PRIVATE_ROOT \"\$ENV{KOVRA_TEST_PRIVATE_ROOT}\")
endif()
set(TIMEOUT 600)
set(LABELS [==[${T_LABELS}]==])
if(NOT EXISTS \"\${PROGRAM}\")
  add_test([==[${name}.NOT_BUILT]==] [==[$<TARGET_FILE:${name}>]==])
else()
  if(NOT EXISTS \"\${OUT}\" OR \"\${PROGRAM}\" IS_NEWER_THAN \"\${OUT}\"
     OR [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake]==] IS_NEWER_THAN \"\${OUT}\"
     OR [==[${CMAKE_SOURCE_DIR}/cmake/KovraTestSuites.cmake]==] IS_NEWER_THAN \"\${OUT}\")
    include([==[${CMAKE_SOURCE_DIR}/cmake/KovraTestSuites.cmake]==])
  endif()
  include(\"\${OUT}\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
endfunction()

# Where each suite's run leaves gtest's XML report; scripts/run-tests.sh counts the cases from it.
set(KOVRA_TEST_RESULTS_DIR ${CMAKE_BINARY_DIR}/test-results)
# Where tests make homes and cache folders that no other user may write into, whatever HOME and the
# system's temporary folder are: the program refuses build copies below a folder others may write
# (the tests see it as KOVRA_TEST_PRIVATE_ROOT; core/private_scratch_test.hpp, tests/wrappers). A
# KOVRA_TEST_PRIVATE_ROOT in ctest's own environment takes its place: scripts/run-tests.sh sets one
# elsewhere when the build tree lies below a folder others may write (a checkout below /tmp).
set(KOVRA_TEST_PRIVATE_ROOT ${CMAKE_BINARY_DIR}/test-private)

# Wrappers for test programs that need a display or a Secret Service, or that must reach nothing but
# loopback whatever the machine's network (pass as WRAPPER; the offline one goes first).
set(KOVRA_DISPLAY_WRAPPER ${CMAKE_SOURCE_DIR}/tests/wrappers/with-display.sh)
set(KOVRA_KEYRING_WRAPPER ${CMAKE_SOURCE_DIR}/tests/wrappers/with-keyring.sh)
set(KOVRA_OFFLINE_WRAPPER ${CMAKE_SOURCE_DIR}/tests/wrappers/offline.sh)
