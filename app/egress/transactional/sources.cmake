velmora_logic_sources(
  transactional_egress.cpp transactional_egress.h
  transactional_egress_production.cpp
  transactional_egress_recovery.cpp transactional_egress_recovery.h
)
