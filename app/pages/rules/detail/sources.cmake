velmora_logic_sources(
  rule_detail_formats.cpp rule_detail_formats.h
)
velmora_screen_sources(
  rule_sub_detail.cpp rule_sub_detail.h
)
