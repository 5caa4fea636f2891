velmora_logic_sources(
  connectivity_source_linux.cpp
  host_facts_linux.cpp
  host_names_linux.cpp
)
