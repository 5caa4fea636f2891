velmora_screen_sources(
  airport_default_rules_card.cpp airport_default_rules_card.h
  rule_card.cpp rule_card.h
  rule_import_confirm_dialog.cpp rule_import_confirm_dialog.h
  rule_quota_card.cpp rule_quota_card.h
  rule_sub_list.cpp rule_sub_list.h
  rule_sub_list_actions.cpp
  rule_sub_list_import.cpp
  rule_sub_row.cpp rule_sub_row.h
)
