velmora_logic_sources(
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
)
