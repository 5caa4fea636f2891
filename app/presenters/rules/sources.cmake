velmora_logic_sources(
  rule_detail_formats.cpp rule_detail_formats.h
  rule_entry_paging.cpp rule_entry_paging.h
  rule_list_formats.cpp rule_list_formats.h
)
