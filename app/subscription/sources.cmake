velmora_logic_sources(
  normalize_order.cpp normalize_order.h
)
