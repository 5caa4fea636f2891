velmora_logic_sources(
  kiln_lane_core.cpp kiln_lane_core.h
  lane_controller.cpp lane_controller.h
  lane_core.h
  lane_failback.cpp
  lane_monitor.cpp
  lane_node_switch.cpp
)
