velmora_screen_sources(
  brand_mark.cpp brand_mark.h
  connect_button.cpp connect_button.h
  connection_toggle.cpp connection_toggle.h
  home_connection_metrics.cpp home_connection_metrics.h
  home_formats.cpp home_formats.h
  home_latency.cpp home_latency.h
  home_layout.cpp home_layout.h
  home_page.cpp home_page.h
  home_selected_route_card.cpp home_selected_route_card.h
  home_traffic_usage_rows.cpp home_traffic_usage_rows.h
  node_list_delegate.cpp node_list_delegate.h
  node_list_model.cpp node_list_model.h
  node_list_order.cpp node_list_order.h
  node_list_view.cpp node_list_view.h
  node_picker.cpp node_picker.h
  node_rate_label.cpp node_rate_label.h
  retire_widget.cpp retire_widget.h
  route_mode_selector.cpp route_mode_selector.h
  traffic_stat_item.h
)
