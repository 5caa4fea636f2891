velmora_logic_sources(
  account_id.cpp account_id.h
)
