velmora_logic_sources(
  account_scope.h
  bundle_runtime_status.cpp bundle_runtime_status.h
  cleanup_outcome.h
  core_connection_port.h
  core_diagnostics_port.h
  core_document_readers.cpp core_document_readers.h
  core_egress_port.h
  core_errors.h
  core_exports.cpp core_exports.h
  core_failure_texts.cpp core_failure_texts.h
  core_fault_watcher.cpp core_fault_watcher.h
  core_host.cpp core_host.h
  core_library_locator.cpp core_library_locator.h
  core_library_pin.cpp core_library_pin.h
  core_log_bridge.cpp core_log_bridge.h
  core_network_port.h
  core_path_resolver.cpp core_path_resolver.h
  core_routing_port.h
  core_routing_section.cpp core_routing_section.h
  core_session_port.h
  core_startup.cpp core_startup.h
  core_text.cpp core_text.h
  core_worker_calls.cpp core_worker_calls.h
  cored_client.cpp cored_client.h
  cored_failure.cpp cored_failure.h
  cored_traffic_rate.cpp cored_traffic_rate.h
  cored_traffic_stream.cpp cored_traffic_stream.h
  egress_arm_result.cpp egress_arm_result.h
  egress_reply_readers.cpp egress_reply_readers.h
  egress_management_response.cpp egress_management_response.h
  egress_scope.cpp egress_scope.h
  flow_persona_status.cpp flow_persona_status.h
  geo_capability_diff.cpp geo_capability_diff.h
  inbound_listener.cpp inbound_listener.h
  kill_switch_policy.cpp kill_switch_policy.h
  kiln_core_neighbours.cpp kiln_core_neighbours.h
  kiln_core_service.cpp kiln_core_service.h
  kiln_ffi_bindings.cpp kiln_ffi_bindings.h
  kiln_provider_core_access.cpp kiln_provider_core_access.h
  lane_swap_result.cpp lane_swap_result.h
  native_call_result.h
  node_switch_result.h
  outbound_chain_capability.cpp outbound_chain_capability.h
  outbound_swap_result.cpp outbound_swap_result.h
  packet_template_status.cpp packet_template_status.h
  pending_tun_reconnect.cpp pending_tun_reconnect.h
  protocol_template_status.cpp protocol_template_status.h
  provider_v3_response_validator.cpp provider_v3_response_validator.h
  retained_operation.h
  route_mode.h
  routing_capability.cpp routing_capability.h
  scenario_policy_status.cpp scenario_policy_status.h
  startup_failure_text.cpp startup_failure_text.h
  status_record_fields.cpp status_record_fields.h
  traffic_snapshot.cpp traffic_snapshot.h
  transactional_egress_core.cpp transactional_egress_core.h
  tun_health_wait_worker.cpp tun_health_wait_worker.h
  windows_proxy_recovery_owner.cpp windows_proxy_recovery_owner.h
)

# The digests of the core libraries the loader accepts: the shipped core's, chosen when the
# build is configured, and in developer builds devcore's, taken each time it is rebuilt.
set(VELMORA_CORE_LIBRARY_SHA256 "" CACHE STRING "SHA-256 of the core library shipped beside the program")
set(CORE_PIN_HEADER "${CMAKE_CURRENT_BINARY_DIR}/generated/app/core/core_library_pin_values.h")
set(CORE_PIN_ARGS -DOUT=${CORE_PIN_HEADER} -DSHIPPED=${VELMORA_CORE_LIBRARY_SHA256})
set(CORE_PIN_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/WriteCorePin.cmake")
if(VELMORA_DEVELOPER_BUILD AND TARGET zyncore)
  list(APPEND CORE_PIN_ARGS -DLIBRARY=$<TARGET_FILE:zyncore>)
  list(APPEND CORE_PIN_DEPENDS zyncore)
endif()
add_custom_command(OUTPUT "${CORE_PIN_HEADER}"
  COMMAND "${CMAKE_COMMAND}" ${CORE_PIN_ARGS} -P "${PROJECT_SOURCE_DIR}/cmake/WriteCorePin.cmake"
  DEPENDS ${CORE_PIN_DEPENDS}
  COMMENT "Writing the pinned core library digests" VERBATIM)
target_sources(app_logic PRIVATE "${CORE_PIN_HEADER}")
target_include_directories(app_logic PUBLIC "${CMAKE_CURRENT_BINARY_DIR}/generated")
