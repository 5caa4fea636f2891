velmora_logic_sources(
  desktop_user_resolver_linux.cpp
  host_facts_linux.cpp
  tun_host_linux.cpp
)
