# Run as a script (cmake -P) by a folder's fuzz test: configures and builds the fuzz project
# in SOURCE_DIR with clang, then fuzzes each of TARGETS for SECONDS. TARGETS lists
# "<target>:<seed folder>" pairs separated by commas; the seeds are SOURCE_DIR/seeds/<folder>.
# A crash, a sanitizer report or a leak makes the fuzzer exit non-zero, which fails this run.
foreach(var SOURCE_DIR BUILD_DIR CLANGXX SECONDS TARGETS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is required")
  endif()
endforeach()

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -G Ninja
          -DCMAKE_CXX_COMPILER=${CLANGXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
  RESULT_VARIABLE configured)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring the fuzz project failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} -j3 RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the fuzz targets failed")
endif()

# A folder's lsan.supp names leaks inside installed libraries that its targets cannot free.
if(EXISTS ${SOURCE_DIR}/lsan.supp)
  set(ENV{LSAN_OPTIONS} "suppressions=${SOURCE_DIR}/lsan.supp")
endif()

string(REPLACE "," ";" pairs "${TARGETS}")
foreach(pair ${pairs})
  string(REPLACE ":" ";" parts "${pair}")
  list(GET parts 0 target)
  list(GET parts 1 seeds)
  # The corpus grows in the build tree; the seeds in the source tree stay as they are.
  set(corpus ${BUILD_DIR}/corpus-${seeds})
  file(MAKE_DIRECTORY ${corpus})
  file(GLOB seed_files ${SOURCE_DIR}/seeds/${seeds}/*)
  file(COPY ${seed_files} DESTINATION ${corpus})
  message(STATUS "fuzzing ${target} for ${SECONDS} s")
  execute_process(
    COMMAND ${BUILD_DIR}/${target} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048
            -max_len=65536 -print_final_stats=1 -artifact_prefix=${BUILD_DIR}/${target}- ${corpus}
    RESULT_VARIABLE fuzzed)
  if(NOT fuzzed EQUAL 0)
    message(FATAL_ERROR "${target} found a failure (exit ${fuzzed}); the input is under ${BUILD_DIR}/${target}-*")
  endif()
endforeach()
