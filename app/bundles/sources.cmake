velmora_logic_sources(
  bundle_runtime.cpp bundle_runtime.h
)

