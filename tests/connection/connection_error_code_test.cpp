// Failure texts to diagnostic codes: one row per phrase rule, the orderings that decide
// between two rules, the occupied-port list, and the last-error record.

#include "app/connection/connect_trace_id.h"
#include "app/connection/connection_error_code.h"
#include "app/connection/connection_error_state.h"
#include "app/connection/failure_classification.h"
#include "app/routing/rule_sets/rule_subscription_errors.h"

#include "app/runtime/virtual_clock.h"
#include "tests/support/case_names.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

namespace {

// One expected classification. The members are plain pointers to string literals, so GoogleTest
// can copy a row freely and nothing has to be freed.
struct Row {
    const char* text;
    // The bare enumerator name; the test puts "ConnectionFailureKind." in front before it
    // compares.
    const char* kind;
    // A code alone does not identify a rule: TW-C406 is given for both tunResourceGuard and
    // vpnEstablishmentTimeout, and TW-C201 for corePanic, engineState and coreUnavailable. That is
    // why each row states the kind as well.
    const char* code;
    // One kind can have more than one reason. nodeConfiguration gives config_error for "reality
    // outbound: pbk missing" but build_failed for "failed to build instance", both with TW-C202.
    const char* reason;
};

// Holds no state of its own. Both row tables below are instantiated on this one suite, so a row in
// either is judged by the same three comparisons.
class ClassifyConnectionError : public testing::TestWithParam<Row> { };

// Runs once per row and checks the three outputs separately, so a failure shows whether the wrong
// rule matched (kind differs) or the right rule carries the wrong code or reason.
TEST_P(ClassifyConnectionError, GivesTheRulesKindCodeAndReason)
{
    // GetParam returns a reference to the row GoogleTest stores for this case, so it stays valid
    // for the whole test body.
    const Row& row = GetParam();
    const ConnectionErrorCode result = classifyConnectionError(QString::fromUtf8(row.text));
    // For the row kind "corePanic" this compares against "ConnectionFailureKind.corePanic". The
    // comparison fixes the enumerator's text form too, so renaming a kind breaks these rows.
    EXPECT_EQ(connectionFailureKindText(result.kind), QStringLiteral("ConnectionFailureKind.") + QLatin1String(row.kind));
    // Codes and reasons are pure ASCII, so Latin-1 is enough here, unlike for the input text.
    EXPECT_EQ(result.code, QLatin1String(row.code));
    EXPECT_EQ(result.reason, QLatin1String(row.reason));
}

// The rows run in rule order, so a new rule's row belongs at the rule's own position. Matching
// ignores case: "DNS" and "ROUTING_REGEX_UNSUPPORTED" are matched here, and their lower-case forms
// are matched in other tests. Blank text counts as unknown, whether it is empty or only spaces,
// tabs and line breaks. The case name is built from the text, and GoogleTest rejects duplicate
// names within one instantiation, so keep the texts distinct.
INSTANTIATE_TEST_SUITE_P(EveryRule, ClassifyConnectionError,
    testing::Values(Row { "", "unknown", "TW-C000", "unknown" }, Row { "   \n\t", "unknown", "TW-C000", "unknown" },
        Row { "something nobody wrote a rule for", "unknown", "TW-C000", "unknown" },
        Row { "macOS TUN cleanup was not confirmed", "macTunCleanupUnconfirmed", "TW-C102", "tun_helper_cleanup_unconfirmed" },
        Row { "state InstalledOutdated", "macTunHelperUnavailable", "TW-C103", "tun_helper_unavailable" },
        Row { "bind: Address already in use", "localPortInUse", "TW-C104", "port_in_use" },
        Row { "拦截规则 could not load", "ruleMetadataUnavailable", "TW-C206", "rule_metadata_unavailable" },
        // transactional_tun_target_unresolved names "transactional_tun_" too: the earlier rule wins.
        Row { "transactional_tun_target_unresolved", "tunRouteFailure", "TW-C403", "tun_route_failed" },
        Row { "transactional_egress_data_plane_unavailable", "tunDataPlaneFailure", "TW-C405", "tun_data_plane_failed" },
        Row { "transactional_egress_journal_debt", "startupRecoveryRequired", "TW-C105", "startup_recovery_required" },
        Row { "Tunnel cleanup did not finish safely. Retry cleanup before creating another connection.", "cleanupPending", "TW-C101",
            "cleanup_pending" },
        Row { "Windows proxy settings could not be restored", "windowsSystemProxyRestoreFailed", "TW-C106", "system_proxy_restore_failed" },
        Row { "Proxy settings could not be restored", "systemProxyRestoreFailed", "TW-C106", "system_proxy_restore_failed" },
        Row { "routing loop detected", "tunResourceGuard", "TW-C406", "tun_resource_guard" },
        Row { "kmod-tun not loaded", "openWrtTunUnavailable", "TW-C407", "openwrt_tun_unavailable" },
        Row { "tarnwell-cored: open /dev/net/tun: no such device", "openWrtTunUnavailable", "TW-C407", "openwrt_tun_unavailable" },
        // On the desktop the same device path is the desktop TUN device, not a router's.
        Row { "open /dev/net/tun: permission denied", "tunUnavailable", "TW-C402", "tun_unavailable" },
        Row { "the TUN data plane is permanently unavailable", "openWrtDataPlaneFailure", "TW-C408", "openwrt_data_plane_failed" },
        Row { "chain_core_unsupported", "chainCoreUnsupported", "TW-C601", "chain_core_unsupported" },
        Row { "chain_intent_unverified", "chainIntentUnverified", "TW-C606", "chain_intent_unverified" },
        Row { "chain_exit_unavailable", "chainExitUnavailable", "TW-C602", "chain_exit_unavailable" },
        Row { "chain_entry_protocol_unsupported", "chainEntryProtocolUnsupported", "TW-C603", "chain_entry_protocol_unsupported" },
        Row { "chain_exit_protocol_unsupported", "chainExitProtocolUnsupported", "TW-C604", "chain_exit_protocol_unsupported" },
        Row { "ROUTING_REGEX_UNSUPPORTED", "routingRegexUnsupported", "TW-C605", "routing_regex_unsupported" },
        Row { "vpn_not_established_after_core_start", "vpnEstablishmentTimeout", "TW-C406", "vpn_establishment_timeout" },
        Row { "vpn_permission_denied", "vpnPermissionDenied", "TW-C401", "vpn_permission_denied" },
        Row { "fake-dns (:15353) did not answer", "tunDnsFailure", "TW-C404", "tun_dns_failed" },
        // "failed to resolve node" is the TUN route rule, before the plain resolver rule.
        Row { "failed to resolve node example.test", "tunRouteFailure", "TW-C403", "tun_route_failed" },
        Row { "TUN started but no packets flowed", "tunDataPlaneFailure", "TW-C405", "tun_data_plane_failed" },
        Row { "Wintun adapter missing", "tunUnavailable", "TW-C402", "tun_unavailable" },
        Row { "reality outbound: pbk missing", "nodeConfiguration", "TW-C202", "config_error" },
        Row { "failed to build instance", "nodeConfiguration", "TW-C202", "build_failed" },
        // A panic that also timed out is a panic.
        Row { "core panic: timed out waiting", "corePanic", "TW-C201", "core_panic" },
        Row { "engine already running", "engineState", "TW-C201", "engine_state" },
        Row { "host_connect_preparation_failed", "hostPreparationFailed", "TW-C205", "host_preparation_failed" },
        Row { "Failed to load Kiln core library", "coreUnavailable", "TW-C201", "core_unavailable" },
        Row { "core build does not expose zyn_tun_start", "capabilityMissing", "TW-C203", "capability_missing" },
        Row { "inbound listener on 21080 failed", "listenerFailed", "TW-C204", "listener_failed" },
        // Rule 34 precedes the REALITY rule.
        Row { "status 403 during reality setup", "authOrPolicy", "TW-C306", "auth_failed" },
        Row { "server answered 407", "authOrPolicy", "TW-C306", "auth_failed" },
        Row { "reality verification", "realityHandshake", "TW-C307", "reality_handshake" },
        Row { "TLS handshake timed out", "tlsHandshake", "TW-C307", "tls_handshake" },
        Row { "handshake failed", "handshake", "TW-C307", "handshake_failed" },
        Row { "retryable_warmup", "warmupTimeout", "TW-C308", "warmup_timeout" },
        Row { "连接路由器失败", "noNetwork", "TW-C303", "no_network" },
        Row { "connect timeout", "connectTimeout", "TW-C301", "connect_timeout" },
        Row { "No connection could be made because the target machine actively refused it", "connectionRefused", "TW-C304",
            "connection_refused" },
        Row { "read: connection reset by peer", "connectionReset", "TW-C305", "connection_reset" },
        Row { "DNS", "dnsFailure", "TW-C302", "dns_fail" }, Row { "network is unreachable", "noNetwork", "TW-C303", "no_network" },
        Row { "route_fallback_recommended", "routeFailed", "TW-C501", "route_failed" }),
    [](const auto& info) { return textCaseName(info.param.text); });

// For every two neighbouring rules a text that both match: the earlier one decides, so moving
// any rule before or after another changes at least one of these rows.
INSTANTIATE_TEST_SUITE_P(NeighbourRules, ClassifyConnectionError,
    testing::Values(Row { "macOS TUN cleanup was not confirmed; macOS TUN helper is stale", "macTunCleanupUnconfirmed", "TW-C102",
                        "tun_helper_cleanup_unconfirmed" },
        Row { "macOS TUN daemon start failed: address already in use", "macTunHelperUnavailable", "TW-C103", "tun_helper_unavailable" },
        Row { "RuleSubscriptionException: address already in use", "localPortInUse", "TW-C104", "port_in_use" },
        Row { "RuleSubscriptionException after transactional_tun_target_unresolved", "ruleMetadataUnavailable", "TW-C206",
            "rule_metadata_unavailable" },
        Row { "transactional_tun_bypass_preparation_failed, transactional_egress_data_plane_unavailable", "tunRouteFailure", "TW-C403",
            "tun_route_failed" },
        Row { "selected_node_persistence_failed: cleanup_pending", "startupRecoveryRequired", "TW-C105", "startup_recovery_required" },
        Row { "cleanup incomplete; Windows proxy settings could not be restored", "cleanupPending", "TW-C101", "cleanup_pending" },
        Row { "proxy settings could not be restored after a routing loop", "systemProxyRestoreFailed", "TW-C106",
            "system_proxy_restore_failed" },
        Row { "routing loop on /dev/net/tun", "tunResourceGuard", "TW-C406", "tun_resource_guard" },
        Row { "kmod-tun missing: tun data plane unavailable", "openWrtTunUnavailable", "TW-C407", "openwrt_tun_unavailable" },
        Row { "host resolver gone: chain_core_unsupported", "openWrtDataPlaneFailure", "TW-C408", "openwrt_data_plane_failed" },
        Row { "chain_core_unsupported chain_intent_unverified", "chainCoreUnsupported", "TW-C601", "chain_core_unsupported" },
        Row { "chain_intent_unverified chain_exit_unavailable", "chainIntentUnverified", "TW-C606", "chain_intent_unverified" },
        Row { "chain_exit_unavailable chain_entry_protocol_unsupported", "chainExitUnavailable", "TW-C602", "chain_exit_unavailable" },
        Row { "chain_entry_protocol_unsupported chain_exit_protocol_unsupported", "chainEntryProtocolUnsupported", "TW-C603",
            "chain_entry_protocol_unsupported" },
        Row { "chain_exit_protocol_unsupported routing_regex_unsupported", "chainExitProtocolUnsupported", "TW-C604",
            "chain_exit_protocol_unsupported" },
        Row { "routing_regex_unsupported vpn_not_established_after_core_start", "routingRegexUnsupported", "TW-C605",
            "routing_regex_unsupported" },
        Row { "vpn_not_established_after_core_start vpn_permission_denied", "vpnEstablishmentTimeout", "TW-C406",
            "vpn_establishment_timeout" },
        Row { "vpn_permission_denied: local DNS server failed to start", "vpnPermissionDenied", "TW-C401", "vpn_permission_denied" },
        Row { "fake-dns (:15353) did not answer: failed to resolve node", "tunDnsFailure", "TW-C404", "tun_dns_failed" },
        Row { "failed to resolve node; tun data plane stopped", "tunRouteFailure", "TW-C403", "tun_route_failed" },
        Row { "TUN started but wintun adapter missing", "tunDataPlaneFailure", "TW-C405", "tun_data_plane_failed" },
        Row { "TUN pre-flight failed: fatal_config", "tunUnavailable", "TW-C402", "tun_unavailable" },
        Row { "failed to parse config; failed to build instance", "nodeConfiguration", "TW-C202", "config_error" },
        Row { "failed to build instance: panic", "nodeConfiguration", "TW-C202", "build_failed" },
        Row { "panic: engine already running", "corePanic", "TW-C201", "core_panic" },
        Row { "runtime not initialized; host_connect_preparation_failed", "engineState", "TW-C201", "engine_state" },
        Row { "host_connect_preparation_failed: core_host_died", "hostPreparationFailed", "TW-C205", "host_preparation_failed" },
        Row { "core connection failed: capability_missing", "coreUnavailable", "TW-C201", "core_unavailable" },
        Row { "core build does not expose the inbound listener", "capabilityMissing", "TW-C203", "capability_missing" },
        Row { "listener failed to start: unauthorized", "listenerFailed", "TW-C204", "listener_failed" },
        Row { "reality TLS handshake", "realityHandshake", "TW-C307", "reality_handshake" },
        Row { "TLS handshake failed: certificate verify failed", "tlsHandshake", "TW-C307", "tls_handshake" },
        Row { "handshake failed during core warmup", "handshake", "TW-C307", "handshake_failed" },
        Row { "warmup timed out: \u8fde\u63a5\u8def\u7531\u5668\u5931\u8d25", "warmupTimeout", "TW-C308", "warmup_timeout" },
        Row { "\u8fde\u63a5\u8def\u7531\u5668\u5931\u8d25 (connect timeout)", "noNetwork", "TW-C303", "no_network" },
        Row { "connection timed out; connection refused", "connectTimeout", "TW-C301", "connect_timeout" },
        Row { "connection refused, then connection reset", "connectionRefused", "TW-C304", "connection_refused" },
        Row { "connection reset by peer during dns lookup", "connectionReset", "TW-C305", "connection_reset" },
        Row { "no such host: network is unreachable", "dnsFailure", "TW-C302", "dns_fail" },
        Row { "offline: this route failed", "noNetwork", "TW-C303", "no_network" }),
    [](const auto& info) { return textCaseName(info.param.text); });

// A connect the rules blocked is told by its type's name in its text form, for each reason,
// and a group named like another rule's phrase does not move it elsewhere.
TEST(ClassifyBlockedConnect, EveryReasonIsRuleMetadataUnavailable)
{
    using R = RuleSubscriptionConnectBlocked::Reason;
    // The last entry has a group named "dns timed out". The word "dns" by itself classifies as
    // dnsFailure, so this entry passes only while the rule-metadata rule is tried before the DNS
    // rule.
    const RuleSubscriptionConnectBlocked blocked[] = { RuleSubscriptionConnectBlocked(R::metadataNotLoaded),
        RuleSubscriptionConnectBlocked(R::loadTimedOut), RuleSubscriptionConnectBlocked(R::contentUnusable),
        RuleSubscriptionConnectBlocked(R::blockingGroupUnavailable, QStringLiteral("dns timed out")) };
    // The classifier sees nothing but what(), so the exception's wording is part of the contract:
    // rewording it can change the kind even though the type stays the same.
    for (const RuleSubscriptionConnectBlocked& b : blocked)
        EXPECT_EQ(classifyConnectionError(QString::fromUtf8(b.what())).kind, ConnectionFailureKind::ruleMetadataUnavailable) << b.what();
}

// Covers the port list both through the classifier's result and through parseOccupiedPorts
// directly, including texts that report a port conflict without naming a port.
TEST(OccupiedPorts, TheTextsPortsSortedOnceEachWithinRange)
{
    // The text names 21081 before 21080 and the list must come back ascending, which shows that
    // the order comes from sorting and not from the text.
    const ConnectionErrorCode two = classifyConnectionError(QStringLiteral("Local proxy port already in use: 21081, 21080"));
    EXPECT_EQ(two.code, QStringLiteral("TW-C104"));
    // The parentheses around the list are needed: without them the preprocessor would split the
    // macro's arguments at the comma inside the braces.
    EXPECT_EQ(two.ports, (QList<int> { 21080, 21081 }));

    // Four numbers go in and one comes out. 70000 lies above the highest port 65535, 0 is below
    // the lowest usable one, and the second 8080 is a duplicate. The upper-case phrase shows that
    // the parser ignores case as well.
    EXPECT_EQ(parseOccupiedPorts(QStringLiteral("LOCAL PROXY PORT ALREADY IN USE: 70000, 0, 8080, 8080")), (QList<int> { 8080 }));
    // An empty list means that the text names no ports, not that no port is occupied. This same
    // text still classifies as localPortInUse.
    EXPECT_TRUE(parseOccupiedPorts(QStringLiteral("address already in use")).isEmpty());
    EXPECT_TRUE(classifyConnectionError(QStringLiteral("address already in use")).ports.isEmpty());
    // The port rule comes before the time-out rule.
    const ConnectionErrorCode mixed = classifyConnectionError(QStringLiteral("connect timeout; local proxy port already in use: 1080"));
    // "connect timeout" alone would give TW-C301, so this code proves that the port rule was tried
    // first.
    EXPECT_EQ(mixed.code, QStringLiteral("TW-C104"));
    // The ports are found although the phrase that introduces them stands in the middle of the
    // text.
    EXPECT_EQ(mixed.ports, (QList<int> { 1080 }));
}

// classifyVpnStartError is a second classifier with its own ordered table and its own vocabulary.
// "address already in use" gives local_setup, port_in_use and local here, but TW-C104 from
// classifyConnectionError. A phrase added to one table therefore needs its own check against the
// other.
TEST(VpnStartError, FirstMatchingRowDecides)
{
    // An input text with the three words expected for it. All of them are string literals, so the
    // array owns nothing.
    struct Case {
        const char* text;
        // The stage belongs to the matching row and is not read from the text: "dial timeout"
        // contains "dial" but is expected at the stage "connect".
        const char* stage;
        const char* reason;
        // Takes one of three values in these cases: "local", "path" or "unknown". A DNS failure, a
        // timeout and an unclassified text all count as "unknown".
        const char* scope;
    };
    // Some rows need more than one word to match. "wintun driver failed" is runtime_unavailable,
    // while "wintun driver missing" falls through to unclassified, so "wintun" alone decides
    // nothing. An empty text ends in the same fallback: connect, unclassified, unknown.
    const Case cases[] = {
        { "vpn_not_established_after_core_start", "local_setup", "vpn_establishment_timeout", "local" },
        { "TUN requires administrator rights", "local_setup", "permission_denied", "local" },
        { "address already in use", "local_setup", "port_in_use", "local" },
        { "failed to load kiln core", "local_setup", "runtime_unavailable", "local" },
        { "wintun driver failed", "local_setup", "runtime_unavailable", "local" },
        { "wintun driver missing", "connect", "unclassified", "unknown" },
        { "invalid config", "build", "config_invalid", "local" },
        { "failed to resolve host", "resolve", "dns_failed", "unknown" },
        { "connection refused", "dial", "connection_refused", "path" },
        { "no route to host", "dial", "network_unreachable", "path" },
        { "certificate expired", "tls_handshake", "certificate_rejected", "path" },
        { "handshake error", "handshake", "handshake_failed", "path" },
        // Texts that two neighbouring rows match: the earlier row decides.
        { "vpn_not_established_after_core_start: vpn_permission_denied", "local_setup", "vpn_establishment_timeout", "local" },
        { "requires administrator; address already in use", "local_setup", "permission_denied", "local" },
        { "address already in use; failed to load kiln core", "local_setup", "port_in_use", "local" },
        { "wintun failed: invalid config", "local_setup", "runtime_unavailable", "local" },
        { "invalid config: failed to resolve host", "build", "config_invalid", "local" },
        { "failed to resolve host; connection refused", "resolve", "dns_failed", "unknown" },
        { "connection refused; no route to host", "dial", "connection_refused", "path" },
        { "no route to host; certificate verify failed", "dial", "network_unreachable", "path" },
        { "TLS handshake failed: certificate verify failed", "tls_handshake", "certificate_rejected", "path" },
        { "handshake failed after a timeout", "handshake", "handshake_failed", "path" },
        { "", "connect", "unclassified", "unknown" },
        { "dial timeout", "connect", "timeout", "unknown" },
    };
    // The checks in the loop are EXPECT and not ASSERT, so one wrong row does not hide the rows
    // after it.
    for (const Case& c : cases) {
        const FailureClassification f = classifyVpnStartError(QString::fromUtf8(c.text));
        // All cases share one test name, so the streamed text is what tells which row failed.
        EXPECT_EQ(f.stage, QLatin1String(c.stage)) << c.text;
        EXPECT_EQ(f.reason, QLatin1String(c.reason)) << c.text;
        EXPECT_EQ(f.scope, QLatin1String(c.scope)) << c.text;
    }
    // Compares the serialized string itself, which fixes the key order stage, reason, scope and
    // the compact form without spaces. Reordering the fields in toJson would fail here although
    // the JSON means the same.
    EXPECT_EQ(classifyVpnStartError(QStringLiteral("connection refused")).toJson().dump(),
        R"({"stage":"dial","reason":"connection_refused","scope":"path"})");
}

// Checks the shape of one identifier and that two calls differ. The random digits themselves
// cannot be predicted, so only the fixed positions are pinned.
TEST(ConnectTraceId, IsQuillonAndAFreshVersionFourUuid)
{
    // The "4" that opens the third group is the UUID version, and [89ab] opening the fourth is the
    // standard variant, whose top two bits are 10. The anchors reject extra text on either side,
    // and the classes accept lower-case hex only.
    static const QRegularExpression shape(QStringLiteral("^quillon-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    const QString first = newConnectTraceId();
    EXPECT_TRUE(shape.match(first).hasMatch()) << first.toStdString();
    // A second call must give a new value, so an identifier that was generated once and then
    // cached would fail.
    EXPECT_NE(first, newConnectTraceId());
}

// The last argument chooses the language of the label: true gives the Chinese one, false the
// English one. The message itself is passed through unchanged.
TEST(ConnectTraceId, TheTraceIdentifierLineFollowsTheLocale)
{
    // The identifier goes on a line of its own after a single line break, with an ASCII colon and
    // a space even after the Chinese label.
    EXPECT_EQ(appendTraceIdLine(QStringLiteral("连接失败"), QStringLiteral("t-1"), true), QStringLiteral("连接失败\n关联ID: t-1"));
    EXPECT_EQ(appendTraceIdLine(QStringLiteral("Failed"), QStringLiteral("t-1"), false), QStringLiteral("Failed\nTrace ID: t-1"));
}

// Walks one state object through failure, failure, failure, connect and failure again. The steps
// build on each other: each record must replace what the one before it left behind, so their order
// matters.
TEST(ConnectionErrorState, RecordsTheClassificationAndClearsOnConnect)
{
    // Declared before the state that is built on it, so it is also destroyed after it.
    VirtualClock clock;
    // A fixed wall time makes failedAt an exact value to compare, independent of when the test
    // runs.
    clock.setWallTime(QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC));
    ConnectionErrorState state(clock);

    // The arguments are message, reason and detail. With an empty reason the message alone decides
    // the code, here TW-C301.
    state.record(QStringLiteral("Connection timed out"), {}, QStringLiteral("Tokyo 01"));
    EXPECT_EQ(state.code(), QStringLiteral("TW-C301"));
    EXPECT_EQ(state.reason(), QStringLiteral("connect_timeout"));
    EXPECT_EQ(state.message(), QStringLiteral("Connection timed out"));
    EXPECT_EQ(state.detail(), QStringLiteral("Tokyo 01"));
    EXPECT_EQ(state.failedAt()->toSecsSinceEpoch(), 1'800'000'000);
    // Recording a failure does not set a status; it stays empty until markConnected is called.
    EXPECT_FALSE(state.status().has_value());

    // The reason comes first in the classified text, and stands in for an empty message.
    state.record(QString(), QStringLiteral("transactional_egress_data_plane_unavailable"));
    // The message is empty here, so this code can only have come from the reason argument.
    EXPECT_EQ(state.code(), QStringLiteral("TW-C405"));
    EXPECT_EQ(state.message(), QStringLiteral("transactional_egress_data_plane_unavailable"));
    // The detail was left out of this call, so "Tokyo 01" from the first failure must be gone and
    // not linger beside an unrelated error.
    EXPECT_FALSE(state.detail().has_value());

    // The message alone would give TW-C304. Joined with the reason "panic" the text matches two
    // rules, and the panic rule is the earlier one, which gives TW-C201.
    state.record(QStringLiteral("connection refused"), QStringLiteral("panic"));
    EXPECT_EQ(state.code(), QStringLiteral("TW-C201"));

    state.markConnected();
    // The five optionals are joined with "or", so the check passes only when every one of them is
    // empty.
    EXPECT_FALSE(state.reason() || state.code() || state.message() || state.detail() || state.failedAt());
    EXPECT_EQ(state.status(), QStringLiteral("connected"));

    // A later failure keeps the status.
    state.record(QStringLiteral("dns"));
    // The status therefore tells that a connect has happened, not that the connection is still up;
    // the code beside it tells of the failure.
    EXPECT_EQ(state.status(), QStringLiteral("connected"));
    EXPECT_EQ(state.code(), QStringLiteral("TW-C302"));
}

} // namespace
