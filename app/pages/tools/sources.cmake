velmora_logic_sources(
  debug_grant_scope.cpp debug_grant_scope.h
  debug_two_factor_check.cpp debug_two_factor_check.h
)
velmora_screen_sources(
  debug_access_dialog.cpp debug_access_dialog.h
  tools_page.cpp tools_page.h
)
