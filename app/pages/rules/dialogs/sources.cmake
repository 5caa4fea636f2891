velmora_screen_sources(
  add_rule_entry_dialog.cpp add_rule_entry_dialog.h
  default_action_dialog.cpp default_action_dialog.h
  dialog_result.h
  rule_action_selector.cpp rule_action_selector.h
  rule_file_picker.cpp rule_file_picker.h
  rule_import_summary.cpp rule_import_summary.h
  rule_preview_views.cpp rule_preview_views.h
  rule_sub_add_dialog.cpp rule_sub_add_dialog.h
  rule_subscription_user_message_text.cpp rule_subscription_user_message_text.h
)
