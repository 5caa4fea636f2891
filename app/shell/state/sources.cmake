velmora_logic_sources(
  account_figures.cpp account_figures.h
  refresh_coalescer.cpp refresh_coalescer.h
  shell_account_data.cpp shell_account_data.h
  shell_entitlement_watch.cpp shell_entitlement_watch.h
)
