#pragma once

// The core's export table as the load binds it: one typed slot per export the
// application calls, and the flags of exports whose presence alone matters. A filled
// optional slot is the application's only record that the loaded core offers the feature;
// an optional group with any member missing is emptied as a whole.
//
// Who frees what: every char* a slot returns belongs to the core and goes back through
// zyn_frs exactly once (core_text.h); every char* argument belongs to the caller.
//
// Threads: filled once on the main thread by bind(); read there afterwards. Workers never
// see this table; they open the library themselves.

#include <QString>

#include <cstdint>
#include <functional>

class NativeLibrary;

struct CoreExports {
    // Required (the load fails without any of them). zyn_begin, zyn_end, zyn_ping and
    // zyn_qlog are only checked: workers and the latency test look them up themselves.
    int32_t (*zyn_setup)(const char*) = nullptr;
    int32_t (*zyn_state)() = nullptr;
    int64_t (*zyn_qu)() = nullptr;
    int64_t (*zyn_qd)() = nullptr;
    char* (*zyn_ver)() = nullptr;
    char* (*zyn_last_error)() = nullptr;
    void (*zyn_frs)(char*) = nullptr;

    // Optional, in the order of the binding table.
    int32_t (*zyn_lifecycle_state)() = nullptr;
    char* (*zyn_capabilities)() = nullptr;
    char* (*zyn_runtime_status)() = nullptr;
    char* (*zyn_egress_traffic)(const char*) = nullptr;
    bool tunHealthWaitAvailable = false;
    char* (*zyn_provider_v3_select_v2)(const char*, int32_t, uint64_t) = nullptr;
    char* (*zyn_provider_v3_select_mutation_v1)(const char*, const char*) = nullptr;
    char* (*zyn_provider_v3_validate_response_v1)(const char*, int32_t, const char*, int32_t) = nullptr;
    char* (*zyn_query_recent_flows)(uint32_t) = nullptr;
    char* (*zyn_query_pending_flows)(uint32_t) = nullptr;
    int32_t (*zyn_acknowledge_uploaded_flows)(const char*) = nullptr;
    int32_t (*zyn_set_file_log_enabled)(int32_t) = nullptr;
    int32_t (*zyn_mirel_subscribe)(const char*) = nullptr;
    char* (*zyn_mirel_status)() = nullptr;
    int32_t (*zyn_mirel_switch)() = nullptr;
    int32_t (*zyn_tun_native_start)(const char*) = nullptr;
    int32_t (*zyn_update_bypass_ips)(const char*) = nullptr;
    void (*zyn_tun_native_stop)() = nullptr;
    int32_t (*zyn_tun_native_recover_orphans)() = nullptr;
    int32_t (*zyn_set_crash_dir)(const char*) = nullptr;
    int32_t (*zyn_reload_routing)(const char*) = nullptr;
    void (*zyn_debug_panic)() = nullptr;
    void (*zyn_debug_segfault)() = nullptr;
    void (*zyn_debug_divzero)() = nullptr;
    char* (*zyn_tun_probe)() = nullptr;
    int64_t (*zyn_tun_native_start_async)(const char*) = nullptr;
    int32_t (*zyn_tun_native_start_status)(int64_t) = nullptr;
    void (*zyn_tun_native_start_forget)(int64_t) = nullptr;
    int32_t (*zyn_set_active_outbound)(const char*) = nullptr;
    int32_t (*zyn_swap_outbound)(const char*) = nullptr;
    int32_t (*zyn_swap_outbounds)(const char*) = nullptr;
    int32_t (*zyn_transactional_egress_build_capability_v1)() = nullptr;
    char* (*zyn_transactional_egress_identity)(const char*) = nullptr;
    char* (*zyn_transactional_egress_configure)(const char*) = nullptr;
    char* (*zyn_transactional_egress_arm)(const char*) = nullptr;
    char* (*zyn_transactional_egress_switch)(const char*) = nullptr;
    char* (*zyn_transactional_egress_recovery)() = nullptr;
    char* (*zyn_transactional_egress_ack)(const char*) = nullptr;
    int32_t (*zyn_transactional_egress_connection_session_v1)() = nullptr;
    int32_t (*zyn_terminate_outbound_sessions)(const char*) = nullptr;
    int32_t (*zyn_cored_start)(uint16_t) = nullptr;
    int32_t (*zyn_cored_stop)() = nullptr;
    int32_t (*zyn_cored_listening_port)() = nullptr;
    int32_t (*zyn_set_udp_fail_loud)(int32_t) = nullptr;
    int32_t (*zyn_get_udp_fail_loud)() = nullptr;
    int32_t (*zyn_bundle_load_many)(const char*) = nullptr;
    int32_t (*zyn_bundle_activate)(const char*) = nullptr;
    char* (*zyn_bundle_status)() = nullptr;
    int32_t (*zyn_bundle_set_kill_switch)() = nullptr;
    int32_t (*zyn_bundle_clear_kill_switch)() = nullptr;
    char* (*zyn_bundle_get_capability)() = nullptr;
    int32_t (*zyn_bundle_set_client_identity)(const char*) = nullptr;
    int32_t (*zyn_bundle_set_session_key)(const char*) = nullptr;
    int32_t (*zyn_bundle_clear_remote_kill_switch)(const char*, uint64_t) = nullptr;

    // Binds every export of lib in the order of the binding table, logging each optional
    // group's outcome. shownPath is the library as logs may show it. Throws
    // MissingExportError for a missing required export (the caller then clears the table).
    void bind(const NativeLibrary& lib, const QString& shownPath, const std::function<void(const QString&)>& log);

    // Feature tests over the slots.
    bool hasInPlaceSwap() const { return zyn_set_active_outbound && zyn_swap_outbound; }
    bool hasDebugCrashTriggers() const { return zyn_debug_panic && zyn_debug_segfault && zyn_debug_divzero; }
    bool hasBundleRuntime() const;
    bool hasEmbeddedDaemon() const { return zyn_cored_start && zyn_cored_stop && zyn_cored_listening_port; }
    bool hasNativeTun() const { return zyn_tun_native_start && zyn_tun_native_stop; }
    bool hasAsyncTunStart() const
    {
        return zyn_tun_probe && zyn_tun_native_start_async && zyn_tun_native_start_status && zyn_tun_native_start_forget;
    }
    bool hasUdpFailLoud() const { return zyn_set_udp_fail_loud && zyn_get_udp_fail_loud; }
    bool hasMirel() const { return zyn_mirel_subscribe && zyn_mirel_status && zyn_mirel_switch; }
    bool hasFlowAcknowledgement() const { return zyn_query_pending_flows && zyn_acknowledge_uploaded_flows; }
    bool hasTransactionalEgressCalls() const;
};
