velmora_screen_sources(
  announcement_page.cpp announcement_page.h
  chat_image_codec.cpp chat_image_codec.h
  chat_picture_source.cpp chat_picture_source.h
  content_link.cpp content_link.h
  cs_chat_bubble_delegate.cpp cs_chat_bubble_delegate.h
  cs_chat_composer.cpp cs_chat_composer.h
  cs_chat_full_image.cpp cs_chat_full_image.h
  cs_chat_page.cpp cs_chat_page.h
  invite_page_new.cpp invite_page_new.h
  invite_share_dialog.cpp invite_share_dialog.h
  notice_card_delegate.cpp notice_card_delegate.h
  notice_image_loader.cpp notice_image_loader.h
  notice_list_view.cpp notice_list_view.h
  rich_content_view.cpp rich_content_view.h
)
