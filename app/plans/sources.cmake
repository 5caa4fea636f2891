velmora_logic_sources(
  account_subscription.cpp account_subscription.h
  entitlement_access_state.cpp entitlement_access_state.h
  entitlement_refresh_result.h
  entitlement_watch.cpp entitlement_watch.h
  entitlement_watch_config.cpp entitlement_watch_config.h
  entitlement_watch_reply.cpp entitlement_watch_reply.h
  entitlement_watch_ticket.h
  extract_plan_features.cpp extract_plan_features.h
  normalize_plan_item.cpp normalize_plan_item.h
  plan.cpp plan.h
  plan_order_fence.cpp plan_order_fence.h
  plan_order_fence_record.cpp plan_order_fence_record.h
  tarn_v2_core_api.cpp tarn_v2_core_api.h
)
