velmora_screen_sources(
  chat_image_codec.cpp chat_image_codec.h
  chat_picture_source.cpp chat_picture_source.h
  cs_chat_bubble_delegate.cpp cs_chat_bubble_delegate.h
  cs_chat_composer.cpp cs_chat_composer.h
  cs_chat_full_image.cpp cs_chat_full_image.h
  cs_chat_page.cpp cs_chat_page.h
)
