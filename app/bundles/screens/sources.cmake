velmora_screen_sources(
  bundle_policy_rows.cpp bundle_policy_rows.h
  bundle_runtime_details_page.cpp bundle_runtime_details_page.h
  bundle_status_panel.cpp bundle_status_panel.h
  kill_switch_notice_texts.cpp kill_switch_notice_texts.h
)
