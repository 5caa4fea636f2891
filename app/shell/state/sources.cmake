velmora_logic_sources(
  back_interceptors.cpp back_interceptors.h
  external_url_policy.cpp external_url_policy.h
  home_inputs.h
  root_shell_startup.cpp root_shell_startup.h
  root_shell_state.cpp root_shell_state.h
  shell_layout.cpp shell_layout.h
  shell_navigation.cpp shell_navigation.h
  shell_page_actions.cpp shell_page_actions.h
  sub_page.cpp sub_page.h
  update_check_schedule.cpp update_check_schedule.h
)
