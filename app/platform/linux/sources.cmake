velmora_logic_sources(
  firmware_tables_linux.cpp
  host_facts_linux.cpp
  native_library_linux.cpp
  process_memory_linux.cpp
)
