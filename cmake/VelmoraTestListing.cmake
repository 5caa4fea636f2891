# Run by ctest while it reads the test files (see VelmoraTestDiscovery.cmake): lists one gtest
# executable's cases into its tests file, or writes the one failing test that says why it could
# not into its failure file. Run with -P MESSAGE_FILE=..., it is that failing test.

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED MESSAGE_FILE)
  file(READ "${MESSAGE_FILE}" message)
  message(FATAL_ERROR "${message}")
endif()

function(_velmora_failing_test name message)
  file(REMOVE "${L_TESTS_FILE}") # so the next ctest run lists the executable again
  file(WRITE "${L_FAILURE_FILE}.txt" "${message}")
  file(WRITE "${L_FAILURE_FILE}"
    "add_test([==[${name}]==] [==[${L_CMAKE}]==] [==[-DMESSAGE_FILE=${L_FAILURE_FILE}.txt]==]"
    " -P [==[${CMAKE_CURRENT_FUNCTION_LIST_FILE}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${L_LABELS}]==] TIMEOUT 60)\n")
endfunction()

# velmora_list_tests(TARGET ... EXECUTABLE ... WORKING_DIR ... TESTS_FILE ... FAILURE_FILE ...
#                    TIMEOUT ... LABELS ... CMAKE ... PROPERTIES <every property of the tests>)
function(velmora_list_tests)
  # The properties as arguments of set_tests_properties, each quoted so that no character in
  # them matters. The list arrives flat: a name (upper case, which no value is) starts a
  # property and the items up to the next name are its value, one list (two labels, or two
  # variables of ENVIRONMENT, stay one property).
  set(head "")
  set(properties "")
  set(value "")
  set(in_properties FALSE)
  foreach(arg IN LISTS ARGN)
    if(in_properties)
      if(arg MATCHES "^[A-Z][A-Z_]*$")
        if(properties)
          string(APPEND properties " [==[${value}]==]")
        endif()
        string(APPEND properties " [==[${arg}]==]")
        set(value "")
      elseif(NOT arg STREQUAL "")
        list(APPEND value "${arg}")
      endif()
    elseif(arg STREQUAL "PROPERTIES")
      set(in_properties TRUE)
    else()
      list(APPEND head "${arg}")
    endif()
  endforeach()
  if(properties)
    string(APPEND properties " [==[${value}]==]")
  endif()
  cmake_parse_arguments(L "" "TARGET;EXECUTABLE;WORKING_DIR;TESTS_FILE;FAILURE_FILE;TIMEOUT;LABELS;CMAKE" "" ${head})
  execute_process(
    COMMAND "${L_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${L_WORKING_DIR}"
    TIMEOUT ${L_TIMEOUT}
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
  if(NOT result STREQUAL "0")
    _velmora_failing_test("${L_TARGET}.cannot_list_its_tests"
      "${L_EXECUTABLE} --gtest_list_tests failed (${result}):\n${output}${errors}")
    return()
  endif()

  # A value-parameterised case named by its index: its table has no name generator.
  string(REGEX MATCHALL "\n  [^ \n]+/[0-9]+  # GetParam\\(\\) = " lines "${output}")
  if(lines)
    set(unnamed "")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "\n  ([^ \n]+)  # .*" "  \\1\n" line "${line}")
      string(APPEND unnamed "${line}")
    endforeach()
    _velmora_failing_test("${L_TARGET}.cases_without_names" "${L_TARGET}: the tables of these cases need a name \
generator (the last argument of INSTANTIATE_TEST_SUITE_P), or their names change from run to run:\n${unnamed}")
    return()
  endif()

  # One ctest test per case, named Suite.Case as gtest names it.
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" output "${output}")
  set(script "")
  set(suite "")
  foreach(line IN LISTS output)
    if(line MATCHES "^  ([^ ]+)")
      set(name "${suite}.${CMAKE_MATCH_1}")
      string(APPEND script
        "add_test([==[${name}]==] [==[${L_EXECUTABLE}]==] [==[--gtest_filter=${name}]==] --gtest_also_run_disabled_tests)\n"
        "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${L_WORKING_DIR}]==]"
        " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]${properties})\n")
    elseif(line MATCHES "^([^ #]+)\\.")
      set(suite "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  file(REMOVE "${L_FAILURE_FILE}")
  file(WRITE "${L_TESTS_FILE}" "${script}")
endfunction()
