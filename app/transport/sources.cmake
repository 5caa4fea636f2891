velmora_logic_sources(
  connection_pool.cpp connection_pool.h
  developer_configuration.cpp developer_configuration.h
  dns_message.cpp dns_message.h
  doh_resolver.cpp doh_resolver.h
  http_format_error.h
  http_overrides.cpp http_overrides.h
  http_response_reader.cpp http_response_reader.h
  invalid_request_error.h
  name_resolver_service.cpp name_resolver_service.h
  pooled_connection.cpp pooled_connection.h
  pooled_socket.h
  raw_response.h
  redirect_policy.cpp redirect_policy.h
  request_deadline.h
  secure_socket_context_provider.cpp secure_socket_context_provider.h
  socket_connector.cpp socket_connector.h
  socket_error.h
  socket_reader.cpp socket_reader.h
  tether_client.cpp tether_client.h
  tether_maybe_sent_exception.h
  tether_network_exception.h
  tether_response.h
  tls_error.h
  transport_log.cpp transport_log.h
  transport_state_error.h
)
