velmora_logic_sources(
  host_facts_linux.cpp
  native_library_linux.cpp
  process_memory_linux.cpp
)
