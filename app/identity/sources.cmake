velmora_logic_sources(
  client_build.h
  client_identity_scope.h
  crypto_service.cpp crypto_service.h
  der_codec.cpp der_codec.h
  device_fingerprint.cpp device_fingerprint.h
  device_fingerprint_data.h
  device_id_access.cpp
  device_id_store.cpp device_id_store.h
  device_id_rules.cpp device_id_rules.h
  device_info.cpp device_info.h
  device_list_result.cpp device_list_result.h
  device_manager.cpp device_manager.h
  device_queries.h
  device_name.cpp device_name.h
  device_note.h
  device_register_result.cpp device_register_result.h
  device_remove_result.h
  device_service_error.h
  device_state_store.h
  heartbeat_result.cpp heartbeat_result.h
  heartbeat_subscription_version.h
  identity_base64.cpp identity_base64.h
  identity_errors.h
  identity_json.cpp identity_json.h
  key_info.cpp key_info.h
  key_manager.cpp key_manager.h
  key_manager_access.cpp
  key_operation_body.cpp key_operation_body.h
  key_operation_errors.h
  key_operation_wire.cpp key_operation_wire.h
  local_identity_reset_outcome.h
  network_facts.h
  os_version.cpp os_version.h
  pending_key_operation.cpp pending_key_operation.h
  private_key_blob.cpp private_key_blob.h
  protected_value_quarantine.cpp protected_value_quarantine.h
  rsa_key_pair.h
  rsa_key_service.cpp rsa_key_service.h
  secure_device_state_store.cpp secure_device_state_store.h
  settlement_tags.cpp settlement_tags.h
  tarn_device_queries.cpp tarn_device_queries.h
  waived_value_probe.h
)
