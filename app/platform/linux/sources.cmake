velmora_logic_sources(
  firmware_tables_linux.cpp
  host_facts_linux.cpp
)
