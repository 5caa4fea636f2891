/*
 * Fills the function-pointer table from a loaded core library. bind() walks the exports in a fixed
 * order: required ones go through lib.require, which ends the bind by throwing, while optional
 * ones are gathered in small Group objects. After its lookups a group with slots is either left
 * filled or emptied with clearSlots, so later code can test a slot for null instead of asking the
 * library again. Most groups then log one line for the outcome. The feature tests rely on that
 * all-or-nothing rule and read only the slots.
 */
#include "app/core/core_exports.h"

#include "app/log/log_text.h"
#include "app/platform/native_library.h"

namespace {

// One optional group: every member is looked up in turn; the group is complete only
// when all of them are exported.
class Group {
public:
    explicit Group(const NativeLibrary& lib)
        : m_lib(lib)
    {
    }
    // Looks up one export, stores the result in the caller's slot and returns the group so that
    // calls can be chained. The slot is written even when an earlier member was missing. With the
    // second of three exports absent, the first and third slots are still filled, which is why
    // each incomplete group must be followed by clearSlots over its slots.
    template <typename F> Group& slot(const char* name, F& into)
    {
        into = m_lib.find<F>(name);
        // Once false, the flag stays false: a later member that is found cannot make the group
        // complete again.
        m_complete = into != nullptr && m_complete;
        return *this;
    }
    // Counts an export towards completeness without keeping its address, for exports that have no
    // slot in the table. There is nothing to clear for such a member.
    Group& presence(const char* name)
    {
        m_complete = m_lib.symbol(name) != nullptr && m_complete;
        return *this;
    }
    bool complete() const { return m_complete; }

private:
    // Held by reference, so a group must not outlive the library passed to bind(). The groups here
    // are all locals or temporaries of that call.
    const NativeLibrary& m_lib;
    // Starts true because each lookup can only lower it; a group with no members would therefore
    // count as complete.
    bool m_complete = true;
};

// Assigns null to each argument in turn with a comma fold. The slots have different
// function-pointer types, so a loop over an array would not fit. The list is written by hand at
// each call and must name the same slots as the group's slot() calls, or a partly bound group
// would look usable.
template <typename... F> void clearSlots(F&... targets)
{
    ((targets = nullptr), ...);
}

} // namespace

// Tests the same seven slots that step 24 of bind() fills or empties together, so after a
// completed bind they are all set or all null. An export added to that group belongs here too.
bool CoreExports::hasBundleRuntime() const
{
    return zyn_bundle_load_many && zyn_bundle_activate && zyn_bundle_status && zyn_bundle_set_kill_switch && zyn_bundle_clear_kill_switch
        && zyn_bundle_get_capability && zyn_bundle_set_client_identity;
}

// Tests the six calls and leaves out zyn_transactional_egress_build_capability_v1. Step 19 still
// needs that export for its group, so after a completed bind a true result means it is bound as
// well.
bool CoreExports::hasTransactionalEgressCalls() const
{
    return zyn_transactional_egress_identity && zyn_transactional_egress_configure && zyn_transactional_egress_arm
        && zyn_transactional_egress_switch && zyn_transactional_egress_recovery && zyn_transactional_egress_ack;
}

// A throw from a required lookup can come in the middle. If zyn_frs is missing in step 9, the
// slots of steps 1 to 8 are already filled and their lines logged, so the table must not be used
// until it has been cleared. Optional exports that are missing do not stop the walk.
void CoreExports::bind(const NativeLibrary& lib, const QString& shownPath, const std::function<void(const QString&)>& log)
{
    // Chooses the log line for a group's outcome. A null text means that this outcome is not
    // logged, which the later groups use to stay silent on cores that lack the feature.
    auto outcome = [&log](bool complete, const char* bound, const char* absent) {
        const char* line = complete ? bound : absent;
        if (line)
            log(QString::fromUtf8(line));
    };

    // 1
    zyn_setup = lib.require<int32_t (*)(const char*)>("zyn_setup");
    // The returned pointer is dropped on purpose: the call is made for its exception, so that a
    // core without this export fails at load and not at the first start.
    lib.require<int32_t (*)(const char*)>("zyn_begin");
    lib.require<int32_t (*)()>("zyn_end");
    zyn_state = lib.require<int32_t (*)()>("zyn_state");
    // 2
    {
        // A group of one member follows the same pattern as the larger ones. The clear is then
        // redundant, as the slot is already null, but it stays correct if a second member is
        // added.
        Group g(lib);
        g.slot("zyn_lifecycle_state", zyn_lifecycle_state);
        if (!g.complete())
            clearSlots(zyn_lifecycle_state);
        outcome(g.complete(), "[ZynCore] Lifecycle state API available",
            "[ZynCore] Older core without zyn_lifecycle_state; retained native-stop Future remains authoritative");
    }
    // 3
    zyn_qu = lib.require<int64_t (*)()>("zyn_qu");
    zyn_qd = lib.require<int64_t (*)()>("zyn_qd");
    lib.require<int64_t (*)(const char*, uint32_t)>("zyn_ping");
    // 4
    outcome(Group(lib).presence("zyn_ping_ex").complete(), "[ZynCore] Optional structured latency probe FFI function bound",
        "[ZynCore] Optional structured latency probe FFI function not exported");
    // 5
    zyn_ver = lib.require<char* (*)()>("zyn_ver");
    zyn_last_error = lib.require<char* (*)()>("zyn_last_error");
    // 6: the runtime contract, and inside it the flow readers on their own.
    {
        // Three groups are looked up before the contract is judged. The two flow groups first
        // settle on their own, so a core may offer recent flows without pending ones, or the
        // reverse.
        Group g(lib);
        g.slot("zyn_capabilities", zyn_capabilities).slot("zyn_runtime_status", zyn_runtime_status);
        Group recent(lib);
        recent.slot("zyn_query_recent_flows", zyn_query_recent_flows);
        if (!recent.complete())
            clearSlots(zyn_query_recent_flows);
        // Reading pending flows and acknowledging them stand or fall together, in line with
        // hasFlowAcknowledgement().
        Group pending(lib);
        pending.slot("zyn_query_pending_flows", zyn_query_pending_flows)
            .slot("zyn_acknowledge_uploaded_flows", zyn_acknowledge_uploaded_flows);
        if (!pending.complete())
            clearSlots(zyn_query_pending_flows, zyn_acknowledge_uploaded_flows);
        // The contract rules over the flow readers. A core that exports zyn_query_recent_flows but
        // lacks zyn_runtime_status ends with all five slots null, even though the recent group was
        // complete.
        if (!g.complete())
            clearSlots(
                zyn_capabilities, zyn_runtime_status, zyn_query_recent_flows, zyn_query_pending_flows, zyn_acknowledge_uploaded_flows);
        // Reports the contract alone; a missing flow reader leaves no trace in the log.
        outcome(g.complete(), "[ZynCore] Optional runtime contract FFI functions bound",
            "[ZynCore] Optional runtime contract FFI functions not exported");
    }
    // 7
    {
        Group g(lib);
        g.slot("zyn_egress_traffic", zyn_egress_traffic);
        if (!g.complete())
            clearSlots(zyn_egress_traffic);
        // Looked up outside the group, so the flag does not depend on zyn_egress_traffic. This
        // step logs neither result.
        tunHealthWaitAvailable = lib.symbol("zyn_tun_health_wait") != nullptr;
    }
    // 8
    {
        Group g(lib);
        g.slot("zyn_set_file_log_enabled", zyn_set_file_log_enabled);
        if (!g.complete())
            clearSlots(zyn_set_file_log_enabled);
        outcome(g.complete(), "[ZynCore] Optional core file log FFI function bound",
            "[ZynCore] Optional core file log FFI function not exported");
    }
    // 9
    lib.require<char* (*)()>("zyn_qlog");
    zyn_frs = lib.require<void (*)(char*)>("zyn_frs");
    // 10: three groups and one summary.
    {
        // Each Provider V3 export has a group of its own, so one missing export does not disable
        // the other two. The three groups stay in scope until the summary line below, which reads
        // their results.
        Group selector(lib);
        selector.slot("zyn_provider_v3_select_v2", zyn_provider_v3_select_v2);
        if (!selector.complete())
            clearSlots(zyn_provider_v3_select_v2);
        outcome(selector.complete(), "[ZynCore] Optional Provider V3 contract selector bound",
            "[ZynCore] Provider V3 selector not exported; V3 remains disabled");
        Group validator(lib);
        validator.slot("zyn_provider_v3_validate_response_v1", zyn_provider_v3_validate_response_v1);
        if (!validator.complete())
            clearSlots(zyn_provider_v3_validate_response_v1);
        outcome(validator.complete(), "[ZynCore] Optional Provider V3 response validator bound",
            "[ZynCore] Provider V3 response validator not exported");
        Group mutation(lib);
        mutation.slot("zyn_provider_v3_select_mutation_v1", zyn_provider_v3_select_mutation_v1);
        if (!mutation.complete())
            clearSlots(zyn_provider_v3_select_mutation_v1);
        outcome(
            mutation.complete(), "[ZynCore] Provider V3 mutation selector bound", "[ZynCore] Provider V3 mutation selector not exported");
        // Written whatever the outcome, with one flag per export. A core that has only the
        // selector shows selector_exported as true and the other two as false.
        log(QStringLiteral("[ZynCore] Provider V3 capability (library=") + shownPath + QStringLiteral(" response_validator_exported=")
            + boolText(validator.complete()) + QStringLiteral(" selector_exported=") + boolText(selector.complete())
            + QStringLiteral(" mutation_selector_exported=") + boolText(mutation.complete()) + QLatin1Char(')'));
    }
    // 11
    {
        Group g(lib);
        g.slot("zyn_mirel_subscribe", zyn_mirel_subscribe)
            .slot("zyn_mirel_status", zyn_mirel_status)
            .slot("zyn_mirel_switch", zyn_mirel_switch);
        if (!g.complete())
            clearSlots(zyn_mirel_subscribe, zyn_mirel_status, zyn_mirel_switch);
        outcome(g.complete(), "[ZynCore] Optional Mirel FFI functions bound", "[ZynCore] Optional Mirel FFI functions not exported");
    }
    // 12: three groups.
    {
        // Start and stop are bound as a pair, so that callers are never offered a native start
        // that they cannot undo. The bypass update and the orphan recovery below have separate
        // groups and may be absent without disabling the TUN pair.
        Group tun(lib);
        tun.slot("zyn_tun_native_start", zyn_tun_native_start).slot("zyn_tun_native_stop", zyn_tun_native_stop);
        if (!tun.complete())
            clearSlots(zyn_tun_native_start, zyn_tun_native_stop);
        outcome(tun.complete(), "[ZynCore] Optional native desktop TUN FFI functions bound",
            "[ZynCore] Optional native desktop TUN FFI functions not exported");
        Group bypass(lib);
        bypass.slot("zyn_update_bypass_ips", zyn_update_bypass_ips);
        if (!bypass.complete())
            clearSlots(zyn_update_bypass_ips);
        outcome(bypass.complete(), "[ZynCore] Optional zyn_update_bypass_ips bound (live bypass update available)",
            "[ZynCore] zyn_update_bypass_ips not exported (older core; live bypass updates defer until the next connection)");
        Group orphans(lib);
        orphans.slot("zyn_tun_native_recover_orphans", zyn_tun_native_recover_orphans);
        if (!orphans.complete())
            clearSlots(zyn_tun_native_recover_orphans);
        outcome(orphans.complete(),
            "[ZynCore] Optional zyn_tun_native_recover_orphans bound (boot-time orphaned split-route recovery available)",
            "[ZynCore] zyn_tun_native_recover_orphans not exported (core built without native-tun, or pre-recovery build) — an orphaned "
            "takeover stays until the next successful TUN start sweeps it");
    }
    // 13
    {
        Group g(lib);
        // Single and optional: a core without it still loads, and the slot stays null.
        g.slot("zyn_set_crash_dir", zyn_set_crash_dir);
        if (!g.complete())
            clearSlots(zyn_set_crash_dir);
        outcome(g.complete(), "[ZynCore] Crash handler available (zyn_set_crash_dir)",
            "[ZynCore] Older core without crash handler (zyn_set_crash_dir absent)");
    }
    // 14
    outcome(Group(lib).presence("zyn_begin_file").complete(), "[ZynCore] File-based start available (zyn_begin_file)",
        "[ZynCore] Older core without zyn_begin_file — falling back to in-memory zyn_begin for start()");
    // 15
    {
        Group g(lib);
        // The file variant has no slot but still counts. A core that exports zyn_reload_routing
        // without zyn_reload_routing_file gets an empty slot, so a filled one vouches for both
        // exports.
        g.slot("zyn_reload_routing", zyn_reload_routing).presence("zyn_reload_routing_file");
        if (!g.complete())
            clearSlots(zyn_reload_routing);
        outcome(
            g.complete(), "[ZynCore] Routing-only hot reload APIs available", "[ZynCore] Older core without routing-only hot reload APIs");
    }
    // 16
    {
        Group g(lib);
        // Bound only as a set of three. The null text below keeps a core without these triggers
        // from logging a line about them.
        g.slot("zyn_debug_panic", zyn_debug_panic)
            .slot("zyn_debug_segfault", zyn_debug_segfault)
            .slot("zyn_debug_divzero", zyn_debug_divzero);
        if (!g.complete())
            clearSlots(zyn_debug_panic, zyn_debug_segfault, zyn_debug_divzero);
        outcome(
            g.complete(), "[ZynCore] Debug crash triggers available (zyn_debug_{panic,segfault,divzero}) — QA / internal build", nullptr);
    }
    // 17: four groups.
    {
        // The asynchronous start returns a 64-bit value, and the status and forget calls take one,
        // so the start is not offered without the other two or without the probe. The three checks
        // after it only test presence: they fill no slot, and their sole effect is the log line
        // when complete.
        Group async(lib);
        async.slot("zyn_tun_probe", zyn_tun_probe)
            .slot("zyn_tun_native_start_async", zyn_tun_native_start_async)
            .slot("zyn_tun_native_start_status", zyn_tun_native_start_status)
            .slot("zyn_tun_native_start_forget", zyn_tun_native_start_forget);
        if (!async.complete())
            clearSlots(zyn_tun_probe, zyn_tun_native_start_async, zyn_tun_native_start_status, zyn_tun_native_start_forget);
        outcome(async.complete(), "[ZynCore] Async TUN start API available (zyn_tun_probe / _async / _status / _forget) — v2.8.11+ core",
            nullptr);
        outcome(Group(lib).presence("zyn_tun_start_with_fd").complete(),
            "[ZynCore] macOS TUN fd-pass API available (zyn_tun_start_with_fd)", nullptr);
        outcome(Group(lib).presence("zyn_tun_prepare_direct_egress").presence("zyn_tun_clear_direct_egress").complete(),
            "[ZynCore] macOS TUN direct-egress preparation API available", nullptr);
        outcome(Group(lib).presence("zyn_dns_server_start").presence("zyn_dns_server_stop").complete(),
            "[ZynCore] Local DNS server API available (zyn_dns_server_start/stop)", nullptr);
    }
    // 18
    {
        Group g(lib);
        // Both calls are needed for hasInPlaceSwap(). The batch swap of step 21 is a separate
        // group, so either feature can be present without the other.
        g.slot("zyn_set_active_outbound", zyn_set_active_outbound).slot("zyn_swap_outbound", zyn_swap_outbound);
        if (!g.complete())
            clearSlots(zyn_set_active_outbound, zyn_swap_outbound);
        outcome(g.complete(), "[ZynCore] In-place outbound swap available (zyn_set_active_outbound / zyn_swap_outbound) — v2.9.1+ core",
            nullptr);
    }
    // 19: the host-replay ABI, then the connection-session probe on its own.
    {
        Group g(lib);
        // All seven exports are required together; with only the ack missing, the other six slots
        // are emptied too.
        g.slot("zyn_transactional_egress_build_capability_v1", zyn_transactional_egress_build_capability_v1)
            .slot("zyn_transactional_egress_identity", zyn_transactional_egress_identity)
            .slot("zyn_transactional_egress_configure", zyn_transactional_egress_configure)
            .slot("zyn_transactional_egress_arm", zyn_transactional_egress_arm)
            .slot("zyn_transactional_egress_switch", zyn_transactional_egress_switch)
            .slot("zyn_transactional_egress_recovery", zyn_transactional_egress_recovery)
            .slot("zyn_transactional_egress_ack", zyn_transactional_egress_ack);
        if (!g.complete())
            clearSlots(zyn_transactional_egress_build_capability_v1, zyn_transactional_egress_identity, zyn_transactional_egress_configure,
                zyn_transactional_egress_arm, zyn_transactional_egress_switch, zyn_transactional_egress_recovery,
                zyn_transactional_egress_ack);
        outcome(g.complete(), "[ZynCore] Transactional egress host-replay ABI available", nullptr);
        // Judged apart from the group above: it can stay bound when the host-replay slots were
        // emptied, and the reverse. Its result is not logged, so a null slot is the only sign that
        // it is absent.
        Group session(lib);
        session.slot("zyn_transactional_egress_connection_session_v1", zyn_transactional_egress_connection_session_v1);
        if (!session.complete())
            clearSlots(zyn_transactional_egress_connection_session_v1);
    }
    // 20
    {
        Group g(lib);
        // A filled slot also vouches for zyn_terminate_all_sessions, which is checked here but not
        // stored.
        g.slot("zyn_terminate_outbound_sessions", zyn_terminate_outbound_sessions).presence("zyn_terminate_all_sessions");
        if (!g.complete())
            clearSlots(zyn_terminate_outbound_sessions);
        outcome(g.complete(),
            "[ZynCore] Session termination available (zyn_terminate_outbound_sessions / zyn_terminate_all_sessions) — v2.9.2+ core",
            nullptr);
    }
    // 21
    {
        Group g(lib);
        g.slot("zyn_swap_outbounds", zyn_swap_outbounds);
        if (!g.complete())
            clearSlots(zyn_swap_outbounds);
        outcome(g.complete(), "[ZynCore] Lane batch swap available (zyn_swap_outbounds)",
            "[ZynCore] Lane batch swap unavailable: symbol not exported");
    }
    // 22
    {
        Group g(lib);
        // The port query belongs to the group because a daemon that can be started but not asked
        // for its port does not count as available in hasEmbeddedDaemon().
        g.slot("zyn_cored_start", zyn_cored_start)
            .slot("zyn_cored_stop", zyn_cored_stop)
            .slot("zyn_cored_listening_port", zyn_cored_listening_port);
        if (!g.complete())
            clearSlots(zyn_cored_start, zyn_cored_stop, zyn_cored_listening_port);
        outcome(g.complete(), "[ZynCore] Embedded cored available (zyn_cored_start / _stop / _listening_port) — v2.10.1+ core", nullptr);
    }
    // 23
    {
        Group g(lib);
        // Setter and getter are kept together, so code that can change the setting can also read
        // it back.
        g.slot("zyn_set_udp_fail_loud", zyn_set_udp_fail_loud).slot("zyn_get_udp_fail_loud", zyn_get_udp_fail_loud);
        if (!g.complete())
            clearSlots(zyn_set_udp_fail_loud, zyn_get_udp_fail_loud);
        outcome(g.complete(), "[ZynCore] UDP fail-loud runtime API available",
            "[ZynCore] Older core without UDP fail-loud API (zyn_set_udp_fail_loud absent — pre-v2.14.0)");
    }
    // 24
    {
        Group g(lib);
        // A core that exports six of these seven is treated like one that exports none, which is
        // why the second log text says absent or partial.
        g.slot("zyn_bundle_load_many", zyn_bundle_load_many)
            .slot("zyn_bundle_activate", zyn_bundle_activate)
            .slot("zyn_bundle_status", zyn_bundle_status)
            .slot("zyn_bundle_set_kill_switch", zyn_bundle_set_kill_switch)
            .slot("zyn_bundle_clear_kill_switch", zyn_bundle_clear_kill_switch)
            .slot("zyn_bundle_get_capability", zyn_bundle_get_capability)
            .slot("zyn_bundle_set_client_identity", zyn_bundle_set_client_identity);
        if (!g.complete())
            clearSlots(zyn_bundle_load_many, zyn_bundle_activate, zyn_bundle_status, zyn_bundle_set_kill_switch,
                zyn_bundle_clear_kill_switch, zyn_bundle_get_capability, zyn_bundle_set_client_identity);
        outcome(g.complete(),
            "[ZynCore] Bundle Runtime v2.18 (+kill_switch@1) available (zyn_bundle_load_many / _activate / _status / _set_kill_switch / "
            "_clear_kill_switch / _get_capability / _set_client_identity)",
            "[ZynCore] Older core without complete Bundle Runtime FFI (zyn_bundle_* absent or partial — pre-v2.18 / pre-kill_switch@1)");
    }
    // 25
    {
        Group g(lib);
        // Kept out of the group above so that a core without this export keeps the rest of its
        // bundle functions.
        g.slot("zyn_bundle_set_session_key", zyn_bundle_set_session_key);
        if (!g.complete())
            clearSlots(zyn_bundle_set_session_key);
        outcome(g.complete(), "[ZynCore] Bundle LKG device-key IKM available (zyn_bundle_set_session_key)",
            "[ZynCore] Core without zyn_bundle_set_session_key — LKG persistence disabled (device key never installed)");
    }
    // 26
    {
        Group g(lib);
        // Also separate from step 24. hasBundleRuntime() does not cover this slot, so a caller has
        // to test it for null on its own.
        g.slot("zyn_bundle_clear_remote_kill_switch", zyn_bundle_clear_remote_kill_switch);
        if (!g.complete())
            clearSlots(zyn_bundle_clear_remote_kill_switch);
        outcome(g.complete(), "[ZynCore] Ownership-checked remote kill-switch clear available",
            "[ZynCore] Core without ownership-checked remote kill-switch clear; authoritative server clear remains fail-closed");
    }
}
