velmora_logic_sources(
  airport_branding.cpp airport_branding.h
  airport_config.cpp airport_config.h
  airport_features.cpp airport_features.h
  airport_notice.cpp airport_notice.h
  airport_service.cpp airport_service.h
  airport_subscription_defaults.cpp airport_subscription_defaults.h
  api_config.cpp api_config.h
  api_domain_manager.cpp api_domain_manager.h
  api_errors.h
  api_exception.h
  client_bootstrap_errors.cpp client_bootstrap_errors.h
  client_mutation_executor.cpp client_mutation_executor.h
  client_mutation_journal.cpp client_mutation_journal.h
  client_mutation_recorder.cpp client_mutation_recorder.h
  client_mutation_routes.cpp client_mutation_routes.h
  client_observation_error.h
  client_observations.cpp client_observations.h
  config_json_reader.cpp config_json_reader.h
  deployment_values.cpp deployment_values.h
  device_id_access.h
  entry_pool_version_signal.cpp entry_pool_version_signal.h
  full_jitter.cpp full_jitter.h
  key_manager_access.h
  mark_session_validated.h
  middleware_manager.cpp middleware_manager.h
  middleware_node.h
  normalize_order.cpp normalize_order.h
  order_status.h
  pending_client_mutation.cpp pending_client_mutation.h
  provider_api_selection.cpp provider_api_selection.h
  provider_core_access.h
  query_client.cpp query_client.h
  query_operations.cpp query_operations.h
  request_scope.cpp request_scope.h
  rule_subscription_exception.h
  rules_blob_guards.cpp rules_blob_guards.h
  scoped_identity_storage.cpp scoped_identity_storage.h
  secure_storage_access.cpp secure_storage_access.h
  session_cache_access.cpp session_cache_access.h
  session_cache_stale.h
  tarn_v2_api.cpp tarn_v2_api.h
  transport_instances.cpp
  v3_bootstrap_client.cpp v3_bootstrap_client.h
)
