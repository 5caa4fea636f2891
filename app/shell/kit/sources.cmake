velmora_screen_sources(
  app_dialog_frame.cpp app_dialog_frame.h
  app_feedback_toast.cpp app_feedback_toast.h
  app_icons.cpp app_icons.h
  app_switch.cpp app_switch.h
  app_text_field.cpp app_text_field.h
  app_toast.cpp app_toast.h
  boot_splash.cpp boot_splash.h
  brand_logo.cpp brand_logo.h
  brand_logo_download.cpp brand_logo_download.h
  breakpoints.cpp breakpoints.h
  busy_dialog.cpp busy_dialog.h
  button_look.cpp button_look.h
  color_role.h
  confirm_dialog.cpp confirm_dialog.h
  dialog_action_button.cpp dialog_action_button.h
  expandable_status_panel.cpp expandable_status_panel.h
  fade_slide_in.cpp fade_slide_in.h
  focus_ring.cpp focus_ring.h
  hover_card.cpp hover_card.h
  hover_icon_button.cpp hover_icon_button.h
  icon_view.cpp icon_view.h
  input_look.cpp input_look.h
  icons.qrc
  motion.cpp motion.h
  progress_ring.cpp progress_ring.h
  raster_picture.cpp raster_picture.h
  rounded_box.cpp rounded_box.h
  section_card.cpp section_card.h
  segmented_tab_button.cpp segmented_tab_button.h
  settings_dialog.cpp settings_dialog.h
  sheet_frame.cpp sheet_frame.h
  state_panel.cpp state_panel.h
  subpage_header.cpp subpage_header.h
  surface_card.cpp surface_card.h
  tap_options.h
  tap_surface.cpp tap_surface.h
  themed_label.cpp themed_label.h
  themed_text_field.cpp themed_text_field.h
  ui_visibility_source.cpp ui_visibility_source.h
  user_visible_error.cpp user_visible_error.h
  user_visible_error_environment.cpp user_visible_error_environment.h
  visibility_aware_spinner.cpp visibility_aware_spinner.h
  window_control_button.cpp window_control_button.h
  with_trace_id.cpp with_trace_id.h
)
