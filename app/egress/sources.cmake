velmora_logic_sources(
  account_id.cpp account_id.h
  egress_management_response.cpp egress_management_response.h
  egress_scope.cpp egress_scope.h
  lane_swap_result.cpp lane_swap_result.h
)
