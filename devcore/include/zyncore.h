// C interface of the development proxy core (libzyncore.so).
// Text arguments are NUL-terminated UTF-8 owned by the caller; every non-null char* result
// belongs to the core and is released exactly once with zyn_frs. All functions are
// thread-safe; opening the library again by path reaches the same state.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZYN_EXPORT __attribute__((visibility("default")))

// Engine and state.
ZYN_EXPORT int32_t zyn_set_crash_dir(const char* directory);
ZYN_EXPORT int32_t zyn_setup(const char* data_directory);
ZYN_EXPORT int32_t zyn_begin(const char* config_json);
ZYN_EXPORT int32_t zyn_end(void);
ZYN_EXPORT int32_t zyn_state(void);
ZYN_EXPORT int32_t zyn_lifecycle_state(void);
ZYN_EXPORT char* zyn_ver(void);
ZYN_EXPORT char* zyn_last_error(void);
ZYN_EXPORT void zyn_frs(char* text);
ZYN_EXPORT char* zyn_qlog(void);
ZYN_EXPORT int32_t zyn_set_udp_fail_loud(int32_t on);
ZYN_EXPORT int32_t zyn_get_udp_fail_loud(void);
ZYN_EXPORT int32_t zyn_set_file_log_enabled(int32_t enabled);

// Counters, status and capabilities.
ZYN_EXPORT int64_t zyn_qu(void);
ZYN_EXPORT int64_t zyn_qd(void);
ZYN_EXPORT char* zyn_capabilities(void);
ZYN_EXPORT char* zyn_runtime_status(void);
ZYN_EXPORT char* zyn_egress_traffic(const char* request_json);

// Flows.
ZYN_EXPORT char* zyn_query_recent_flows(uint32_t limit);
ZYN_EXPORT char* zyn_query_pending_flows(uint32_t limit);
ZYN_EXPORT int32_t zyn_acknowledge_uploaded_flows(const char* keys_json);

// Latency.
ZYN_EXPORT int64_t zyn_ping(const char* outbound_json, uint32_t timeout_ms);
ZYN_EXPORT char* zyn_ping_ex(const char* outbound_json, uint32_t timeout_ms);
ZYN_EXPORT int64_t zyn_ping_ex_async(const char* outbound_json, uint32_t timeout_ms);
ZYN_EXPORT char* zyn_ping_ex_poll(int64_t task);
ZYN_EXPORT int32_t zyn_ping_ex_cancel(int64_t task);
ZYN_EXPORT void zyn_ping_ex_forget(int64_t task);

// Outbounds and sessions.
ZYN_EXPORT int32_t zyn_set_active_outbound(const char* tag);
ZYN_EXPORT int32_t zyn_terminate_outbound_sessions(const char* tag);
ZYN_EXPORT int32_t zyn_terminate_all_sessions(void);

// Local traffic daemon.
ZYN_EXPORT int32_t zyn_cored_start(uint16_t port);
ZYN_EXPORT int32_t zyn_cored_stop(void);
ZYN_EXPORT int32_t zyn_cored_listening_port(void);

// Debug crash triggers: each ends the process abnormally.
ZYN_EXPORT void zyn_debug_panic(void);
ZYN_EXPORT void zyn_debug_segfault(void);
ZYN_EXPORT void zyn_debug_divzero(void);
// Test trigger: the running engine fails on its own (listeners closed, zyn_state 0, the reason
// as last error) without a zyn_end from the client. 0 when an engine failed, -1 when none ran.
ZYN_EXPORT int32_t zyn_debug_fail_engine(const char* reason);

#ifdef __cplusplus
}
#endif
