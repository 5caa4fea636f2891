velmora_logic_sources(
  home_inputs.h
)
