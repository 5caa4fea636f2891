velmora_logic_sources(
  dns_server_input.cpp dns_server_input.h
  proxy_config.cpp proxy_config.h
  proxy_config_inputs.h
  proxy_config_request.cpp proxy_config_request.h
)
