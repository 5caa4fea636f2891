# The adapters of a Windows build of the application: include this from that build, link
# platform_win32 (built with the same toolchain) and leave app/platform/linux out. The Linux
# build never compiles them into the application; it only checks that they still compile
# against the interfaces (cmake/VelmoraWin32.cmake).
set(VELMORA_WIN32_ADAPTER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/qt_conversions.h
  ${CMAKE_CURRENT_LIST_DIR}/win32_adapters.h
  ${CMAKE_CURRENT_LIST_DIR}/windows_proxy_platform_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_facts_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runner_win32.cpp
)
