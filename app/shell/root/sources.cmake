velmora_screen_sources(
  page_background.cpp page_background.h
  root_app.cpp root_app.h
  root_shell_factory.cpp root_shell_factory.h
  root_shell_new.cpp root_shell_new.h
  root_shell_operations.cpp
  shell_bottom_bar.cpp shell_bottom_bar.h
  shell_localized_texts.cpp shell_localized_texts.h
  shell_nav_item.cpp shell_nav_item.h
  shell_nav_texts.cpp shell_nav_texts.h
  shell_title_bar.cpp shell_title_bar.h
  sub_page_factory.cpp sub_page_factory.h
  unavailable_page.cpp unavailable_page.h
)
