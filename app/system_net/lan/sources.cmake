velmora_logic_sources(
  lan_proxy_credential_store.cpp lan_proxy_credential_store.h
  lan_proxy_credentials.cpp lan_proxy_credentials.h
)
