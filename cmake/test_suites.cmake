# Registers one CTest test per GoogleTest suite of a test program, when CTest
# reads the test list (so a rebuilt program is listed again).
#
# Each test case used to be a process of its own. Under the sanitizers a
# process costs about a tenth of a second to start and to check for leaks at
# exit, and a suite's SetUpTestSuite (a daemon, a database) ran again for
# every case. A process per suite keeps the cases of a suite together, as
# their fixture expects, and the suites still run in parallel.
#
# Included by the file zarp_add_tests generates, with
#   ZARP_TEST_PROGRAM  the program's path
#   ZARP_TEST_LIST     the file the suites are written to
#   ZARP_TEST_DATA     the folder the tests read their data from
#   ZARP_TEST_SERIAL   TRUE when the program's suites must run alone
#   ZARP_TEST_LAUNCHER the command (a list) each suite runs under: the flock
#                      of the ports' lock for the serial ones, else empty
# The tests are named "<program>:<suite>". A single case runs with the
# program's own filter:
#   <program> --gtest_filter=Suite.Case

if(NOT EXISTS "${ZARP_TEST_PROGRAM}")
  get_filename_component(missing "${ZARP_TEST_PROGRAM}" NAME)
  add_test("${missing}_NOT_BUILT" "${missing}_NOT_BUILT")
  return()
endif()

if(NOT EXISTS "${ZARP_TEST_LIST}" OR "${ZARP_TEST_PROGRAM}" IS_NEWER_THAN "${ZARP_TEST_LIST}" OR
   "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${ZARP_TEST_LIST}")
  execute_process(COMMAND "${ZARP_TEST_PROGRAM}" --gtest_list_tests
    OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${ZARP_TEST_PROGRAM} failed (${status}): ${errors}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  # Two programs may hold suites of one name, so a test is named after its
  # program as well.
  get_filename_component(program "${ZARP_TEST_PROGRAM}" NAME)
  set(launcher "")
  foreach(word IN LISTS ZARP_TEST_LAUNCHER)
    string(APPEND launcher " [==[${word}]==]")
  endforeach()
  set(script "")
  foreach(line IN LISTS lines)
    # Suite lines start in the first column and end with "."; a typed or
    # parameterised suite may carry a "  # TypeParam = …" comment.
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      if(suite MATCHES "^DISABLED_" OR suite MATCHES "/DISABLED_")
        continue()
      endif()
      string(APPEND script
        "add_test([==[${program}:${suite}]==] ${launcher} [==[${ZARP_TEST_PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${program}:${suite}]==] PROPERTIES ENVIRONMENT [==[ZARP_TEST_DATA=${ZARP_TEST_DATA}]==] RUN_SERIAL ${ZARP_TEST_SERIAL})\n")
    endif()
  endforeach()
  file(WRITE "${ZARP_TEST_LIST}" "${script}")
endif()
include("${ZARP_TEST_LIST}")
