# Every dependency comes from a Debian 12 package; nothing is downloaded.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network WebSockets Svg DBus Concurrent Test)
find_package(QCoro6 0.8 REQUIRED COMPONENTS Core Network WebSockets DBus)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
# Clash-style YAML subscriptions: libfyaml's event parser.
pkg_check_modules(FYAML REQUIRED IMPORTED_TARGET libfyaml)
# PBKDF2 (the storage key): nettle's, the fastest on the start's critical path.
pkg_check_modules(NETTLE REQUIRED IMPORTED_TARGET nettle)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
# Qt's font database sits on it; the runner initialises it early on a worker.
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
# velmora's allocator (runner/allocator_settings.cpp); a sanitizer brings its own.
if(NOT VELMORA_SANITIZE)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
endif()
find_package(Threads REQUIRED)
if(VELMORA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VELMORA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
