velmora_screen_sources(
  rule_entry_action_chip.cpp rule_entry_action_chip.h
  rule_entry_list_view.cpp rule_entry_list_view.h
  rule_entry_row.cpp rule_entry_row.h
  rule_merge_dialogs.cpp rule_merge_dialogs.h
  rule_sub_editor.cpp rule_sub_editor.h
)
