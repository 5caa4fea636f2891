velmora_screen_sources(
  debug_access_dialog.cpp debug_access_dialog.h
  tool_card.cpp tool_card.h
  tools_page.cpp tools_page.h
  tools_page_cards.cpp
)
