velmora_logic_sources(
  direct_dns_resolver.cpp direct_dns_resolver.h
  dns_probe_message.cpp dns_probe_message.h
  latency_probe.cpp latency_probe.h
  latency_probe_result.cpp latency_probe_result.h
  latency_test.cpp latency_test.h
)
