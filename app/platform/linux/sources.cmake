velmora_logic_sources(
  desktop_user_resolver_linux.cpp
  firmware_tables_linux.cpp
  host_facts_linux.cpp
  native_library_linux.cpp
  process_memory_linux.cpp
  tun_host_linux.cpp
)
