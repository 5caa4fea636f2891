velmora_logic_sources(
  api_transport_config.cpp api_transport_config.h
  api_transport_config_service.cpp api_transport_config_service.h
  api_transport_errors.h
  api_transport_http_client.cpp api_transport_http_client.h
  connection_pool.cpp connection_pool.h
  core_api_transport.cpp core_api_transport.h
  core_library_access.h
  developer_configuration.cpp developer_configuration.h
  dns_message.cpp dns_message.h
  download_network.cpp download_network.h
  download_request.h
  download_stream.cpp download_stream.h
  download_too_large_error.h
  doh_resolver.cpp doh_resolver.h
  encrypted_envelope.cpp encrypted_envelope.h
  encrypted_http.cpp encrypted_http.h
  encrypted_http_errors.h
  envelope_cipher.cpp envelope_cipher.h
  http_format_error.h
  http_overrides.cpp http_overrides.h
  http_downloads.cpp http_downloads.h
  http_request_client.h
  http_response_reader.cpp http_response_reader.h
  invalid_request_error.h
  last_middleware_failure.cpp last_middleware_failure.h
  middleware_failover.cpp middleware_failover.h
  middleware_health.h
  name_resolver_service.cpp name_resolver_service.h
  native_api_call.cpp native_api_call.h
  network_failure.cpp network_failure.h
  operation_receipt.cpp operation_receipt.h
  peer_closed_error.h
  platform_http_client.cpp platform_http_client.h
  pooled_connection.cpp pooled_connection.h
  pooled_socket.h
  qt_network_errors.cpp qt_network_errors.h
  raw_response.h
  redirect_policy.cpp redirect_policy.h
  reply_format_error.h
  request_deadline.h
  request_scope_check.h
  secure_socket_context_provider.cpp secure_socket_context_provider.h
  session_key_source.h
  single_flight.h
  socket_connector.cpp socket_connector.h
  socket_error.h
  socket_reader.cpp socket_reader.h
  tether_client.cpp tether_client.h
  tether_maybe_sent_exception.h
  tether_network_exception.h
  tether_response.h
  tls_error.h
  trace_id.cpp trace_id.h
  transport_log.cpp transport_log.h
  transport_secure_store.h
  transport_state_error.h
)
