# Script mode, run after a test program is linked: writes CTEST_FILE with one CTest test per
# GoogleTest suite of TEST_EXECUTABLE, each running that suite's cases in one process.
#
# A test program starts OpenBLAS's and the model runtime's threads, ICU and the test support
# layer before its first case; run once per case, that start-up cost far more than the cases
# themselves (a clean run spent most of its processor time in it). A suite's cases share their
# fixtures and run in a few seconds, so one process per suite keeps CTest's parallelism and names
# the failing suite, and GoogleTest's own output (shown on failure) names the failing case.
#
# Inputs: TEST_EXECUTABLE, TEST_TARGET, TEST_WORKING_DIR, TEST_TIMEOUT, CTEST_FILE.
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${status}):\n${listing}${listing_errors}")
endif()

# Suite lines start in column one ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."); case
# lines are indented. Parameter texts after "#" may hold any character, so each line is matched
# on its own before CMake's list splitting can see a semicolon in it.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    set(name "${TEST_TARGET}:${suite}")
    string(APPEND script
      "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
      " TIMEOUT ${TEST_TIMEOUT})\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} lists no test suites")
endif()
file(WRITE "${CTEST_FILE}" "${script}")
