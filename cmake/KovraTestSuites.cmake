# Run by ctest before it runs anything (see kovra_tests): lists the test cases of one test program
# and writes a ctest script with one ctest test per test suite, "<program>.<suite>", which runs that
# suite's cases in one process and leaves gtest's XML report under RESULTS_DIR, where
# scripts/run-tests.sh counts the cases. A process per suite rather than per case: most cases take
# a fraction of a second, while starting and ending a sanitized test program costs most of a second
# of CPU.
#
# Variables: PROGRAM, RUNNER (a ;-list run in front of the program, may be empty), NAME (the
# program's target name), OUT (the script to write), RESULTS_DIR, PRIVATE_ROOT (handed to every test
# as KOVRA_TEST_PRIVATE_ROOT; the script names the variable, which is set again each time ctest
# includes it), TIMEOUT, LABELS (a ;-list).

execute_process(
  COMMAND ${RUNNER} "${PROGRAM}" --gtest_list_tests
  TIMEOUT 120
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_err
  RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  # One failing test in place of the program's suites, so the run shows what went wrong.
  string(REPLACE "'" "" why "${listed} ${listing_err}")
  file(WRITE "${OUT}"
    "add_test([==[${NAME}.LISTING_FAILED]==] sh -c [==[echo '${PROGRAM} could not list its tests: ${why}'; exit 1]==])\n")
  return()
endif()

# gtest lists a suite as "Suite." (or "Prefix/Suite." / "Suite/0.  # TypeParam = ...") at the start
# of a line and its cases indented below it.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(NOT suite STREQUAL "" AND line MATCHES "^  [^ ]")
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()

set(script "")
set(runner_words "")
foreach(word IN LISTS RUNNER)
  string(APPEND runner_words " [==[${word}]==]")
endforeach()
foreach(suite IN LISTS suites)
  set(test "${NAME}.${suite}")
  set(cost ${count_${suite}})
  if(NOT RUNNER STREQUAL "")
    math(EXPR cost "${cost} * 20")
  endif()
  string(REPLACE "/" "_" report "${test}")
  string(APPEND script
    "add_test([==[${test}]==]${runner_words} [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==]"
    " [==[--gtest_output=xml:${RESULTS_DIR}/${report}.xml]==])\n"
    # ctest starts the costliest tests first; a suite's number of cases is the best guess a fresh
    # build has of its length, and a case in a wrapped program (a window, a keyring) takes seconds.
    "set_tests_properties([==[${test}]==] PROPERTIES TIMEOUT ${TIMEOUT} COST ${cost}"
    # The private root is read when ctest includes this list, not when it was written: a run may
    # hand another one (cmake/KovraTargets.cmake).
    " LABELS [==[${LABELS}]==] ENVIRONMENT \"KOVRA_TEST_PRIVATE_ROOT=\${PRIVATE_ROOT}\")\n")
endforeach()
file(WRITE "${OUT}" "${script}")
