velmora_screen_sources(
  rule_sub_detail.cpp rule_sub_detail.h
)
