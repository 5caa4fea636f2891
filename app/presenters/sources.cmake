velmora_logic_sources(
  account_figures.cpp account_figures.h
  back_interceptors.cpp back_interceptors.h
  airport_branding_source.cpp airport_branding_source.h
  branding_source.cpp branding_source.h
  chain_proxy_dialog_state.cpp chain_proxy_dialog_state.h
  bundle_kill_switch_source.cpp bundle_kill_switch_source.h
  connection_flow_wiring.cpp connection_flow_wiring.h
  connection_history_texts.cpp connection_history_texts.h
  core_state_source.h
  display_latency.cpp display_latency.h
  external_url_policy.cpp external_url_policy.h
  home_inputs.h
  kill_switch_source.h
  kiln_core_state_source.cpp kiln_core_state_source.h
  node_equivalence.cpp node_equivalence.h
  refresh_coalescer.cpp refresh_coalescer.h
  root_shell_startup.cpp root_shell_startup.h
  root_shell_state.cpp root_shell_state.h
  settings_service_source.cpp settings_service_source.h
  settings_source.cpp settings_source.h
  shell_account_data.cpp shell_account_data.h
  shell_connection_presenter.cpp shell_connection_presenter.h
  shell_entitlement_watch.cpp shell_entitlement_watch.h
  shell_layout.cpp shell_layout.h
  shell_navigation.cpp shell_navigation.h
  shell_node_actions.cpp shell_node_actions.h
  shell_node_list.cpp shell_node_list.h
  shell_page_actions.cpp shell_page_actions.h
  shell_texts.h
  shell_tunnel_status_screen.cpp shell_tunnel_status_screen.h
  sub_page.cpp sub_page.h
  theme_branding.h
  update_check_schedule.cpp update_check_schedule.h
)
