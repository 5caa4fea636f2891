velmora_screen_sources(
  application_view.cpp application_view.h
  caption_buttons.cpp caption_buttons.h
  desktop_lifecycle.cpp desktop_lifecycle.h
  desktop_title_bar.cpp desktop_title_bar.h
  startup_diagnostics_hooks.cpp startup_diagnostics_hooks.h
  startup_gate_view.cpp startup_gate_view.h
  tracker_visibility_source.cpp tracker_visibility_source.h
)
