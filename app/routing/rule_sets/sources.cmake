velmora_logic_sources(
  json_record_lists.h
  normalization_plan.cpp normalization_plan.h
  pending_rule_creation.cpp pending_rule_creation.h
  pending_rule_mutation.cpp pending_rule_mutation.h
  rule_count_format.cpp rule_count_format.h
  rule_entry.cpp rule_entry.h
  rule_entry_page.cpp rule_entry_page.h
  rule_entry_validation.cpp rule_entry_validation.h
  rule_refusal.cpp rule_refusal.h
  rule_file_parser.cpp rule_file_parser.h
  rule_materializer.cpp rule_materializer.h
  rule_merge_import.cpp rule_merge_import.h
  rule_set_api.h
  rule_subscription.cpp rule_subscription.h
  rule_subscription_entries.h
  rule_subscription_enums.cpp rule_subscription_enums.h
  rule_subscription_errors.cpp rule_subscription_errors.h
  rule_subscription_list_reply.cpp rule_subscription_list_reply.h
  rule_subscription_preview.cpp rule_subscription_preview.h
  rule_subscription_scope.h
  rule_subscription_user_message.cpp rule_subscription_user_message.h
  rule_subscriptions.cpp rule_subscriptions.h
  rule_subscriptions_add.cpp
  rule_subscriptions_materialize.cpp
  rule_subscriptions_detail.cpp
  rule_subscriptions_order.cpp
  rule_subscriptions_sync.cpp
  tarn_rule_set_api.cpp tarn_rule_set_api.h
)
