velmora_logic_sources(
  announcement_list_model.cpp announcement_list_model.h
  chat_image_sizes.cpp chat_image_sizes.h
  chat_picture_metadata.cpp chat_picture_metadata.h
  cs_chat_cache.cpp cs_chat_cache.h
  cs_chat_diagnostics.cpp cs_chat_diagnostics.h
  cs_chat_errors.h
  cs_chat_message.cpp cs_chat_message.h
  cs_chat_message_model.cpp cs_chat_message_model.h
  cs_chat_sealer.cpp cs_chat_sealer.h
  cs_chat_session.cpp cs_chat_session.h
  cs_image_http.cpp cs_image_http.h
  cs_image_service.cpp cs_image_service.h
  invite_info.cpp invite_info.h
  invite_page_model.cpp invite_page_model.h
  notice_item.cpp notice_item.h
  notice_sanitizer.cpp notice_sanitizer.h
  notice_store.cpp notice_store.h
  page_data_preloads.cpp page_data_preloads.h
  rich_content_allow_list.cpp rich_content_allow_list.h
  rich_content_type.cpp rich_content_type.h
)
