// C exports of the groups beyond the connection (route selection and reply validation, API
// transport, bundles, swaps, transactional egress, multi-path, TUN, routing hot reload).
// Text arguments are caller-owned NUL-terminated UTF-8; every non-null char* result is
// core-owned and released with zyn_frs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifndef ZYN_EXPORT
#define ZYN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Service API.
ZYN_EXPORT char* zyn_provider_v3_select_v2(const char* input_json, int32_t mode, uint64_t now_unix);
ZYN_EXPORT char* zyn_provider_v3_select_mutation_v1(const char* action, const char* manifest_json);
ZYN_EXPORT char* zyn_provider_v3_validate_response_v1(const char* operation, int32_t status, const char* body, int32_t allow_fallback);
ZYN_EXPORT int32_t zyn_api_transport_verify(const uint8_t* request, size_t length);
ZYN_EXPORT char* zyn_api_reality_request_v2(const uint8_t* request, size_t length);

// Bundles and the kill switch.
ZYN_EXPORT int32_t zyn_bundle_load_many(const char* bundles_json);
ZYN_EXPORT int32_t zyn_bundle_activate(const char* bundle_id);
ZYN_EXPORT char* zyn_bundle_status(void);
ZYN_EXPORT int32_t zyn_bundle_set_kill_switch(void);
ZYN_EXPORT int32_t zyn_bundle_clear_kill_switch(void);
ZYN_EXPORT char* zyn_bundle_get_capability(void);
ZYN_EXPORT int32_t zyn_bundle_set_client_identity(const char* identity_json);
ZYN_EXPORT int32_t zyn_bundle_set_session_key(const char* hex_key);
ZYN_EXPORT int32_t zyn_bundle_clear_remote_kill_switch(const char* switch_id, uint64_t sequence);

// Outbound swaps and routing hot reload.
ZYN_EXPORT int32_t zyn_swap_outbounds(const char* request_json);
ZYN_EXPORT int32_t zyn_swap_outbound(const char* outbound_json);
ZYN_EXPORT int32_t zyn_reload_routing(const char* routing_json);
ZYN_EXPORT int32_t zyn_reload_routing_file(const char* path);
ZYN_EXPORT int32_t zyn_begin_file(const char* path);

// Transactional egress.
ZYN_EXPORT int32_t zyn_transactional_egress_build_capability_v1(void);
ZYN_EXPORT int32_t zyn_transactional_egress_connection_session_v1(void);
ZYN_EXPORT char* zyn_transactional_egress_identity(const char* request_json);
ZYN_EXPORT char* zyn_transactional_egress_configure(const char* request_json);
ZYN_EXPORT char* zyn_transactional_egress_arm(const char* request_json);
ZYN_EXPORT char* zyn_transactional_egress_switch(const char* request_json);
ZYN_EXPORT char* zyn_transactional_egress_ack(const char* request_json);
ZYN_EXPORT char* zyn_transactional_egress_recovery(void);

// Multi-path quality.
ZYN_EXPORT int32_t zyn_mirel_subscribe(const char* config_json);
ZYN_EXPORT char* zyn_mirel_status(void);
ZYN_EXPORT int32_t zyn_mirel_switch(void);

// TUN (simulated: state, bypass list and health sequence are kept; no device carries packets).
ZYN_EXPORT int32_t zyn_tun_native_start(const char* bypass_json);
ZYN_EXPORT void zyn_tun_native_stop(void);
ZYN_EXPORT int32_t zyn_update_bypass_ips(const char* bypass_json);
ZYN_EXPORT int32_t zyn_tun_native_recover_orphans(void);
ZYN_EXPORT char* zyn_tun_probe(void);
ZYN_EXPORT int64_t zyn_tun_native_start_async(const char* bypass_json);
ZYN_EXPORT int32_t zyn_tun_native_start_status(int64_t task);
ZYN_EXPORT void zyn_tun_native_start_forget(int64_t task);
ZYN_EXPORT uint64_t zyn_tun_health_wait(uint64_t last_sequence, uint32_t timeout_ms);
ZYN_EXPORT int32_t zyn_tun_start_with_fd(int32_t descriptor);
ZYN_EXPORT int32_t zyn_tun_prepare_direct_egress(void);
ZYN_EXPORT void zyn_tun_clear_direct_egress(void);
ZYN_EXPORT int32_t zyn_dns_server_start(uint16_t port);
ZYN_EXPORT void zyn_dns_server_stop(void);

#ifdef __cplusplus
}
#endif
