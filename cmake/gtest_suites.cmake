# gtest_suites.cmake: read by CTest before it runs the tests (a directory's
# TEST_INCLUDE_FILES). Registers one CTest test per GoogleTest suite of a test
# binary, so that every suite runs in a process of its own while its cases
# share one: most of a small case's time is the start of a large sanitized
# binary, and a process per case paid it over a thousand times.
#   kv_register_suites(EXE PREFIX TIMEOUT WORKDIR)
function(kv_register_suites exe prefix timeout workdir)
  if(NOT EXISTS "${exe}")
    add_test("${prefix}${exe}_NOT_BUILT" "${exe}")
    return()
  endif()
  execute_process(COMMAND "${exe}" --gtest_list_tests
                  WORKING_DIRECTORY "${workdir}" TIMEOUT 60
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    add_test("${prefix}${exe}_LISTING_FAILED" "${exe}" --gtest_list_tests)
    return()
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  # A suite's time limit is there to end a hang, not to judge speed: it is
  # the given limit for its first case and half of it more for each further
  # one (at most three times the limit), so that a suite of several slow
  # cases (each starting hosts and lines) still ends on a busy machine.
  set(suites "")
  foreach(line IN LISTS lines)
    # Suite lines start in the first column and end in '.', maybe followed by
    # a comment naming a type parameter; case lines are indented.
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(cases_${suite} 0)
    elseif(line MATCHES "^  [^ ]" AND suite)
      math(EXPR cases_${suite} "${cases_${suite}} + 1")
    endif()
  endforeach()
  foreach(suite IN LISTS suites)
    math(EXPR suite_timeout "${timeout} + (${cases_${suite}} - 1) * ${timeout} / 2")
    if(suite_timeout LESS timeout)
      set(suite_timeout ${timeout})
    endif()
    math(EXPR most "${timeout} * 3")
    if(suite_timeout GREATER most)
      set(suite_timeout ${most})
    endif()
    add_test("${prefix}${suite}" "${exe}" "--gtest_filter=${suite}.*")
    set_tests_properties("${prefix}${suite}" PROPERTIES TIMEOUT ${suite_timeout}
                         WORKING_DIRECTORY "${workdir}")
  endforeach()
endfunction()
