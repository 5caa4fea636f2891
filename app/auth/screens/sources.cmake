velmora_screen_sources(
  auth_code_field.cpp auth_code_field.h
  auth_gate_dialogs.cpp auth_gate_dialogs.h
  auth_gate_host.cpp auth_gate_host.h
  auth_message_box.cpp auth_message_box.h
  auth_password_field.cpp auth_password_field.h
  auth_screen.cpp auth_screen.h
  auth_submit_button.cpp auth_submit_button.h
  auth_text_button.cpp auth_text_button.h
  change_password_dialog.cpp change_password_dialog.h
  login_fields.cpp login_fields.h
  register_fields.cpp register_fields.h
  reset_password_fields.cpp reset_password_fields.h
  text_controller.cpp text_controller.h
  unavailable_screen_view.cpp unavailable_screen_view.h
)
