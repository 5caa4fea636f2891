# The Windows layer (platform_win32/) in the Linux build's test run:
#   - the layer and its test programs, built with MinGW-w64 in a build folder of their own
#     (an external project, so its toolchain stays apart from this one);
#   - one ctest test per program, run under wine in a private prefix with a holder process
#     (label "wine"; the fixture starts the session once and stops it at the end);
#   - the proxy contract run against the emulation the Linux tests use;
#   - a compile-only check that the Qt adapters still fit the interfaces they join.
include(ExternalProject)
set(VELMORA_WIN32_DIR "${PROJECT_SOURCE_DIR}/platform_win32")
set(VELMORA_WIN32_BUILD "${CMAKE_BINARY_DIR}/platform_win32")
set(VELMORA_WIN32_JOBS 2 CACHE STRING "Parallel jobs of the MinGW build")
include("${VELMORA_WIN32_DIR}/tests/test_programs.cmake")
include("${VELMORA_WIN32_DIR}/adapters/win32_adapters.cmake")

find_program(VELMORA_MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(VELMORA_WINE wine)
find_program(VELMORA_XVFB Xvfb)

if(VELMORA_MINGW_CXX AND VELMORA_WINE AND VELMORA_XVFB)
  set(launcher)
  if(CCACHE_PROGRAM)
    set(launcher "-DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM}" "-DCMAKE_C_COMPILER_LAUNCHER=${CCACHE_PROGRAM}")
  endif()
  ExternalProject_Add(platform_win32
    SOURCE_DIR "${VELMORA_WIN32_DIR}"
    BINARY_DIR "${VELMORA_WIN32_BUILD}"
    CMAKE_ARGS --toolchain "${VELMORA_WIN32_DIR}/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release
               "-DVELMORA_VERSION=${PROJECT_VERSION}" ${launcher}
    BUILD_COMMAND ${CMAKE_COMMAND} --build "${VELMORA_WIN32_BUILD}" --parallel ${VELMORA_WIN32_JOBS}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    USES_TERMINAL_BUILD ON)

  set(session "${VELMORA_WIN32_DIR}/wine/wine-session.sh")
  set(state "${VELMORA_WIN32_BUILD}/wine-session")
  set(holder "${VELMORA_WIN32_BUILD}/tests/wine_holder.exe")
  add_test(NAME win32_wine_session_start COMMAND "${session}" start "${state}" "${holder}")
  add_test(NAME win32_wine_session_stop COMMAND "${session}" stop "${state}")
  set_tests_properties(win32_wine_session_start PROPERTIES FIXTURES_SETUP win32_wine LABELS wine TIMEOUT 120)
  set_tests_properties(win32_wine_session_stop PROPERTIES FIXTURES_CLEANUP win32_wine LABELS wine TIMEOUT 60)
  foreach(program ${VELMORA_WIN32_TEST_PROGRAMS})
    add_test(NAME ${program} COMMAND "${session}" run "${state}" "${VELMORA_WIN32_BUILD}/tests/${program}.exe")
    # gtest's own "[  SKIPPED ]" lines name each wine difference; a program fails on any failure.
    set_tests_properties(${program} PROPERTIES FIXTURES_REQUIRED win32_wine LABELS wine TIMEOUT 120
                         ENVIRONMENT "VELMORA_WINE_HOLDER=${holder}")
  endforeach()
  # The session's Unix link to a directory (wine-session.sh), by its Windows name.
  string(REPLACE "/" "\\" link "Z:${state}/links/directory-link")
  set_property(TEST win32_journal_files_tests APPEND PROPERTY ENVIRONMENT "VELMORA_WINE_DIRECTORY_LINK=${link}")

  # Nothing the layer's programs import may be missing on Windows 7, the oldest system served;
  # the probe, which imports a Windows 8 function, shows that the check sees one.
  find_program(VELMORA_MINGW_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)
  set(imports_check "${VELMORA_WIN32_DIR}/tests/windows7_imports.py")
  set(missing_list "${VELMORA_WIN32_DIR}/tests/windows7_missing.txt")
  set(layer_files "${VELMORA_WIN32_BUILD}/tests/wine_holder.exe" "${VELMORA_WIN32_BUILD}/tests/velmora_test_library.dll")
  foreach(program ${VELMORA_WIN32_TEST_PROGRAMS})
    list(APPEND layer_files "${VELMORA_WIN32_BUILD}/tests/${program}.exe")
  endforeach()
  add_test(NAME win32_windows7_imports COMMAND python3 "${imports_check}" "${VELMORA_MINGW_OBJDUMP}" "${missing_list}" ${layer_files})
  add_test(NAME win32_windows7_imports_probe COMMAND python3 "${imports_check}" "${VELMORA_MINGW_OBJDUMP}" "${missing_list}"
           --expect GetSystemTimePreciseAsFileTime "${VELMORA_WIN32_BUILD}/tests/windows8_import_probe.exe")
  set_tests_properties(win32_windows7_imports win32_windows7_imports_probe PROPERTIES LABELS unit TIMEOUT 60)
else()
  # The packages come with scripts/debian-packages.txt; without them the gap shows as a failure.
  add_test(NAME win32_toolchain_missing COMMAND ${CMAKE_COMMAND} -E echo
           "MinGW-w64, wine or Xvfb is missing: run scripts/install-deps.sh")
  set_tests_properties(win32_toolchain_missing PROPERTIES LABELS wine WILL_FAIL ON)
endif()

velmora_add_test(win32_contract_emulation_tests
  SOURCES "${VELMORA_WIN32_DIR}/emulation/proxy_api_contract_emulation_test.cpp")
target_include_directories(win32_contract_emulation_tests PRIVATE "${VELMORA_WIN32_DIR}" "${VELMORA_WIN32_DIR}/include")

# The adapters compile here only to prove they fit; nothing links them.
list(FILTER VELMORA_WIN32_ADAPTER_SOURCES INCLUDE REGEX "\\.cpp$")
add_library(win32_adapters_compile_check OBJECT ${VELMORA_WIN32_ADAPTER_SOURCES})
target_include_directories(win32_adapters_compile_check PRIVATE "${VELMORA_WIN32_DIR}" "${VELMORA_WIN32_DIR}/include")
target_link_libraries(win32_adapters_compile_check PRIVATE velmora_build_flags app_logic)
target_compile_definitions(win32_adapters_compile_check PRIVATE ${VELMORA_WIN32_ADAPTER_DEFINITIONS})
set_target_properties(win32_adapters_compile_check PROPERTIES AUTOMOC OFF)
