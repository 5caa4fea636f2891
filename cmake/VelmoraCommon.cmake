# One place for the flags every target of ours carries.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_library(velmora_build_flags INTERFACE)
target_compile_features(velmora_build_flags INTERFACE cxx_std_20)
target_compile_options(velmora_build_flags INTERFACE
  -Wall -Wextra -Wnon-virtual-dtor -Wold-style-cast -pedantic-errors)
# No implicit conversions between QString and 8-bit text: every such conversion says its
# encoding. Every connect names its context object. (Defined for all targets; they change
# nothing for code without Qt.)
target_compile_definitions(velmora_build_flags INTERFACE
  QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_NO_CAST_FROM_BYTEARRAY QT_NO_CONTEXTLESS_CONNECT)

if(VELMORA_DEVELOPER_BUILD)
  target_compile_definitions(velmora_build_flags INTERFACE VELMORA_DEVELOPER_BUILD=1)
endif()

# A unity build compiles a target's sources (the libraries, the test executables) in batches,
# one translation unit each, so the headers every file includes are parsed once a batch instead
# of once a file. The tests preset turns it on for a cold build's sake; the dev preset keeps one
# object a file, so an edit recompiles one file, not its batch.
option(VELMORA_UNITY_BUILD "Compile the libraries' and tests' sources in batches (unity build)" OFF)
set(VELMORA_UNITY_BATCH_SIZE 32 CACHE STRING "Sources in one unity batch (32 cost the least CPU of 8, 16 and 32)")

# velmora_unity_build(<target> ...): batch the targets' sources when VELMORA_UNITY_BUILD is on.
# Two sources of such a target share a translation unit: file-local names must differ.
function(velmora_unity_build)
  if(VELMORA_UNITY_BUILD)
    set_target_properties(${ARGN} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELMORA_UNITY_BATCH_SIZE})
  endif()
endfunction()

option(VELMORA_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(VELMORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  # The shared runtime: clang links a shared object against the static stub alone, which leaves
  # __asan_* undefined in libraries linked --no-undefined. The programs find the runtime
  # through their run path, not through the loader's default directories, which lack it.
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-runtime-dir
    OUTPUT_VARIABLE VELMORA_SANITIZER_RUNTIME_DIR OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  add_link_options(-fsanitize=address,undefined -shared-libsan "LINKER:-rpath,${VELMORA_SANITIZER_RUNTIME_DIR}")
endif()

# velmora_add_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark program, not run by ctest.
function(velmora_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE velmora_build_flags ${B_LIBS} benchmark::benchmark)
endfunction()

# velmora_moc_follows_sources(<target>): re-run moc when the target's list of sources changes.
# Ninja treats autogen's inputs as order-only, so a header newly added to a source list in an
# incremental build would otherwise never be moc'ed; removing autogen's stamp forces it.
# Call it once the target has all its sources.
function(velmora_moc_follows_sources target)
  get_target_property(sources ${target} SOURCES)
  string(SHA1 hash "${sources}")
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(stamp "${binary_dir}/${target}_sources.stamp")
  set(previous "")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" previous)
  endif()
  if(NOT previous STREQUAL hash)
    file(WRITE "${stamp}" "${hash}")
    file(REMOVE "${binary_dir}/${target}_autogen/timestamp")
  endif()
endfunction()
