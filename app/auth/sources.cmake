velmora_logic_sources(
  api_exception.h
)
