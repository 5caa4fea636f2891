velmora_screen_sources(
  order_history_page.cpp order_history_page.h
  payment_method_row.cpp payment_method_row.h
  plan_pages.cpp plan_pages.h
  plan_texts.cpp plan_texts.h
  subscription_page.cpp subscription_page.h
  v2board_order_screen.cpp v2board_order_screen.h
  v2board_plans_screen.cpp v2board_plans_screen.h
)
