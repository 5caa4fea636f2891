velmora_boot_sources(
  host_binding_inputs.cpp host_binding_inputs.h
  key_derivation_prefetch.cpp key_derivation_prefetch.h
)
velmora_logic_sources(
  account_id.cpp account_id.h
  app_theme_mode.h
  connection_history.cpp connection_history.h
  connection_history_entry.cpp connection_history_entry.h
  host_key_derivation.cpp host_key_derivation.h
  legacy_passphrase_provider.cpp legacy_passphrase_provider.h
  personal_theme_color_settings.cpp personal_theme_color_settings.h
  personal_theme_colors.cpp personal_theme_colors.h
  prefs_recovery.cpp prefs_recovery.h
  process_preferences.cpp process_preferences.h
  secure_envelope.cpp secure_envelope.h
  secure_storage_state_error.h
  session_cache.cpp session_cache.h
  session_cache_stale.h
  settings_host.h
  settings_keys.h
  settings_service.cpp settings_service.h
  settings_types.cpp settings_types.h
  theme_colors_document.cpp theme_colors_document.h
  write_chain.h
)
