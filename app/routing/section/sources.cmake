velmora_logic_sources(
  core_routing.cpp core_routing.h
  core_routing_hooks.cpp core_routing_hooks.h
  core_routing_inputs.h
)
