# velmora_discover_tests(<target> LABELS ... PROPERTIES ...)
# Registers the gtest cases of <target> with ctest when ctest starts, as gtest_discover_tests'
# PRE_TEST mode does (one test per case, named as gtest names it), with two differences:
#  - an executable that cannot list its cases (it crashes at start, hangs, or is only half
#    written) registers one failing test, <target>.cannot_list_its_tests, that prints what the
#    listing said; stock discovery stops reading the test files there and ctest runs nothing;
#  - a parameterised table without a name generator registers <target>.cases_without_names,
#    which fails naming its cases: their ctest names come from the printed values (bytes and
#    pointers), so they change from run to run and --rerun-failed misses them.
# An executable not built yet still registers <target>_NOT_BUILT, which fails.
set(VELMORA_TEST_LISTING_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/VelmoraTestListing.cmake")

function(velmora_discover_tests target)
  # Everything after PROPERTIES is the tests' properties, keywords such as LABELS included.
  set(head "")
  set(D_PROPERTIES "")
  set(in_properties FALSE)
  foreach(arg IN LISTS ARGN)
    if(in_properties)
      list(APPEND D_PROPERTIES "${arg}")
    elseif(arg STREQUAL "PROPERTIES")
      set(in_properties TRUE)
    else()
      list(APPEND head "${arg}")
    endif()
  endforeach()
  cmake_parse_arguments(D "" "" "LABELS" ${head})
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(include_file "${base}_include.cmake")
  set(tests_file "${base}_tests.cmake")
  set(failure_file "${base}_unlisted.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(executable [==[$<TARGET_FILE:${target}>]==])
set(tests_file [==[${tests_file}]==])
set(failure_file [==[${failure_file}]==])
if(NOT EXISTS \"\${executable}\")
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
else()
  if(NOT EXISTS \"\${tests_file}\" OR NOT \"\${tests_file}\" IS_NEWER_THAN \"\${executable}\"
     OR NOT \"\${tests_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")
    include([==[${VELMORA_TEST_LISTING_SCRIPT}]==])
    velmora_list_tests(
      TARGET [==[${target}]==]
      EXECUTABLE \"\${executable}\"
      WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==]
      TESTS_FILE \"\${tests_file}\"
      FAILURE_FILE \"\${failure_file}\"
      TIMEOUT 60
      LABELS [==[${D_LABELS}]==]
      CMAKE [==[${CMAKE_COMMAND}]==]
      PROPERTIES [==[${D_PROPERTIES}]==])
  endif()
  if(EXISTS \"\${tests_file}\")
    include(\"\${tests_file}\")
  else()
    include(\"\${failure_file}\")
  endif()
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
