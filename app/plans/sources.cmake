velmora_logic_sources(
  account_subscription.cpp account_subscription.h
  checkout_info.cpp checkout_info.h
  checkout_session.cpp checkout_session.h
  entitlement_access_state.cpp entitlement_access_state.h
  entitlement_refresh_result.h
  entitlement_watch.cpp entitlement_watch.h
  entitlement_watch_config.cpp entitlement_watch_config.h
  entitlement_watch_reply.cpp entitlement_watch_reply.h
  entitlement_watch_ticket.h
  extract_plan_features.cpp extract_plan_features.h
  normalize_plan_item.cpp normalize_plan_item.h
  order_history.cpp order_history.h
  order_values.cpp order_values.h
  payment_method.cpp payment_method.h
  payment_url.cpp payment_url.h
  plan.cpp plan.h
  plan_formats.cpp plan_formats.h
  plan_list_model.cpp plan_list_model.h
  plan_order_api.cpp plan_order_api.h
  plan_order_errors.h
  plan_order_fence.cpp plan_order_fence.h
  plan_order_fence_record.cpp plan_order_fence_record.h
  plan_order_recovery.cpp plan_order_recovery.h
  purchase_periods.cpp purchase_periods.h
  tarn_v2_core_api.cpp tarn_v2_core_api.h
)
