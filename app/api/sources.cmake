velmora_logic_sources(
  api_errors.h
)
