velmora_logic_sources(
  debug_grant_scope.cpp debug_grant_scope.h
  debug_two_factor_check.cpp debug_two_factor_check.h
)
