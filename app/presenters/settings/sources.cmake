velmora_logic_sources(
  lan_share.cpp lan_share.h
  listener_port_input.cpp listener_port_input.h
  profile_figures.cpp profile_figures.h
  profile_source.cpp profile_source.h
  settings_writes.cpp settings_writes.h
)
