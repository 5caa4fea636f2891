# The adapters of a Windows build of the application: include this from that build, compile
# everything with VELMORA_WIN32_ADAPTER_DEFINITIONS, link platform_win32 (built with the same
# toolchain) and leave app/platform/linux out; platform_services_win32.cpp is its composition.
# The Linux build never compiles them into the application; it only checks that they still
# compile against the interfaces (cmake/VelmoraWin32.cmake).
set(VELMORA_WIN32_ADAPTER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/qt_conversions.h
  ${CMAKE_CURRENT_LIST_DIR}/win32_adapters.h
  ${CMAKE_CURRENT_LIST_DIR}/windows_proxy_platform_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_facts_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runner_win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform_services_win32.cpp
)
# What a Windows build of the application is compiled with: the platform word and the
# hardware identifier of app/platform/platform_services.h.
set(VELMORA_WIN32_ADAPTER_DEFINITIONS VELMORA_WINDOWS_BUILD)
