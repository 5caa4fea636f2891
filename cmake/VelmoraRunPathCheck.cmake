# velmora_add_run_path_check(<test> FILES <target>... INSTALLED <path>...)
# A test that fails on an empty, relative or missing entry in the library search path of the
# FILES targets (which must be built), of every other program and shared library the project
# builds, and of the INSTALLED files (paths relative to the prefix) of an install into a
# folder of the test's own (cmake/CheckRunPaths.cmake).
#
# The project's targets are listed once the whole tree is configured, so that targets added
# after the test's folder (the benchmarks) are checked as well.

function(velmora_add_run_path_check name)
  cmake_parse_arguments(R "" "" "FILES;INSTALLED" ${ARGN})
  find_program(VELMORA_READELF NAMES readelf llvm-readelf-16 llvm-readelf REQUIRED)
  set(files "")
  foreach(target IN LISTS R_FILES)
    list(APPEND files "$<TARGET_FILE:${target}>")
  endforeach()
  list(JOIN files "|" files)
  list(JOIN R_INSTALLED "|" installed)
  set(others "${CMAKE_CURRENT_BINARY_DIR}/${name}_programs.txt")
  add_test(NAME ${name} COMMAND "${CMAKE_COMMAND}" "-DREADELF=${VELMORA_READELF}" "-DBUILD_DIR=${PROJECT_BINARY_DIR}"
    "-DFILES=${files}" "-DOTHERS_LIST=${others}" "-DINSTALL_PREFIX=${CMAKE_CURRENT_BINARY_DIR}/${name}_install"
    "-DINSTALLED=${installed}" -P "${PROJECT_SOURCE_DIR}/cmake/CheckRunPaths.cmake")
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 120)
  # A deferred call's arguments are read when it runs: the list's path is written in now.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _velmora_write_program_list [[${others}]])")
endfunction()

function(_velmora_collect_programs dir out)
  set(found "")
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      list(APPEND found "$<TARGET_FILE:${target}>")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _velmora_collect_programs("${subdir}" more)
    list(APPEND found ${more})
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(_velmora_write_program_list path)
  _velmora_collect_programs("${PROJECT_SOURCE_DIR}" programs)
  list(JOIN programs "\n" content)
  file(GENERATE OUTPUT "${path}" CONTENT "${content}\n")
endfunction()
