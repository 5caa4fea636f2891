velmora_logic_sources(
  host_facts_linux.cpp
)
