velmora_screen_sources(
  app_overlay.cpp app_overlay.h
  dialog_keys.cpp dialog_keys.h
  modal_route.cpp modal_route.h
  navigator.cpp navigator.h
  overlay_entry.cpp overlay_entry.h
)
