velmora_logic_sources(
  kiln_lane_core.cpp kiln_lane_core.h
  lane_controller.cpp lane_controller.h
  lane_core.h
  lane_failback.cpp lane_failback.h
  lane_monitor.cpp lane_monitor.h
  lane_node_switch.cpp lane_node_switch.h
)
