velmora_logic_sources(
  display_latency.cpp display_latency.h
)
