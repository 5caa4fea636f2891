velmora_screen_sources(
  rule_texts.cpp rule_texts.h
)
