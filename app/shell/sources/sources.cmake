velmora_screen_sources(
  branding_source.cpp branding_source.h
  core_state_source.h
  kiln_core_state_source.cpp kiln_core_state_source.h
  settings_service_source.cpp settings_service_source.h
  settings_source.cpp settings_source.h
)
# The bundle runtime (logic) is a kill-switch source.
velmora_logic_sources(
  kill_switch_source.h
)
