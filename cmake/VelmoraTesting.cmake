include(VelmoraTestDiscovery)

# The tests of the parsers and of the readers of outside input: JSON, preferences, share links
# and Clash, rule lines and blobs, envelopes, HTTP framing, bundle records, notices and their
# sanitizer, chat and other outside pictures. ./run tests also builds them alone in the asan
# preset (target sanitized_tests) and runs them there (label sanitized).
set(VELMORA_SANITIZED_TESTS runtime_tests storage_tests nodes_tests routing_tests transport_tests
  transport_encrypted_tests bundles_tests notices_tests chat_screen_tests outside_picture_tests)
add_custom_target(sanitized_tests)
# Under the sanitizers a finding fails its test: ASan and LeakSanitizer end the process
# themselves, UBSan only reports unless told to halt. LLVM 16's runtime misreads some dynamic
# TLS blocks of this glibc as an old layout and LeakSanitizer's tracer then crashes at exit,
# so it does not follow them. The runtime looks for a symbolizer of its own version, which
# Debian ships apart; any recent one reads the line tables.
set(VELMORA_SANITIZER_ENVIRONMENT "")
if(VELMORA_SANITIZE)
  find_program(VELMORA_SYMBOLIZER NAMES llvm-symbolizer-16 llvm-symbolizer)
  set(VELMORA_SANITIZER_ENVIRONMENT
    "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=${PROJECT_SOURCE_DIR}/tests/support/ubsan.supp"
    "ASAN_OPTIONS=intercept_tls_get_addr=0")
  if(VELMORA_SYMBOLIZER)
    list(APPEND VELMORA_SANITIZER_ENVIRONMENT "ASAN_SYMBOLIZER_PATH=${VELMORA_SYMBOLIZER}")
  endif()
endif()

# velmora_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [ENVIRONMENT ...]
#                  [TIMEOUT seconds] [LOCK resource] [SCREENS | NO_QT])
# Builds one gtest executable and registers its tests with ctest.
# By default it is a logic test: it links app_logic, the logic fakes and a main with a
# QCoreApplication, and no Qt Gui or Widgets (a screen header it includes fails the build).
# SCREENS links the screens (app), their fakes and a main with a QApplication (offscreen).
# NO_QT gives plain gtest_main, for code that must not see Qt (devcore, devservice).
# LABELS name the tier: unit (default), integration, e2e.
# LOCK names a resource no two such tests use at once. Every test that picks a free port by
# binding and closing it (the client's local proxy ports, which the core must bind itself) takes
# local_proxy_ports, the one lock of all such pickers. A server a test starts itself listens on
# port 0 and reports its port, and a port that must refuse is held bound (RefusedPort,
# tests/support/refused_port.h): neither needs a lock.
function(velmora_add_test name)
  cmake_parse_arguments(T "NO_QT;SCREENS" "TIMEOUT;LOCK" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(name IN_LIST VELMORA_SANITIZED_TESTS)
    list(APPEND T_LABELS sanitized)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  velmora_unity_build(${name})
  if(name IN_LIST VELMORA_SANITIZED_TESTS)
    add_dependencies(sanitized_tests ${name})
  endif()
  target_link_libraries(${name} PRIVATE velmora_build_flags ${T_LIBS} GTest::gmock)
  if(T_NO_QT)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  elseif(T_SCREENS)
    target_link_libraries(${name} PRIVATE velmora_screen_test_support)
  else()
    target_link_libraries(${name} PRIVATE velmora_core_test_main)
  endif()
  set(lock)
  if(T_LOCK)
    set(lock RESOURCE_LOCK ${T_LOCK})
  endif()
  velmora_discover_tests(${name}
    LABELS "${T_LABELS}"
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${VELMORA_SANITIZER_ENVIRONMENT};${T_ENVIRONMENT}" ${lock})
endfunction()


# The process guard that the stand-ins' tests start programs with (plain C++, no Qt).
add_library(velmora_child_process STATIC "${PROJECT_SOURCE_DIR}/tests/support/child_process.cpp")
target_link_libraries(velmora_child_process PUBLIC velmora_build_flags GTest::gtest)
target_include_directories(velmora_child_process PUBLIC "${PROJECT_SOURCE_DIR}/tests/support")
set_target_properties(velmora_child_process PROPERTIES AUTOMOC OFF AUTORCC OFF AUTOUIC OFF)
