// The strict readers of the core's transactional egress replies and the scope digests.

#include "app/core/egress_management_response.h"
#include "app/core/egress_reply_readers.h"
#include "app/core/egress_scope.h"
#include "app/runtime/app_error.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

const char* const kFp = "hmac-sha256:1111111111111111111111111111111111111111111111111111111111111111";
const char* const kScope = "sha256:2222222222222222222222222222222222222222222222222222222222222222";

Json parsed(const char* text)
{
    return Json::parse(text);
}

// The error text a reader raises, "ok" when it accepts, "management:<code>" for a refusal.
QString outcome(const std::function<void()>& read)
{
    try {
        read();
        return QStringLiteral("ok");
    } catch (const EgressManagementError& e) {
        return QStringLiteral("management:") + e.code();
    } catch (const EgressFormatError& e) {
        return e.message();
    }
}

std::string ok(const std::string& result)
{
    return "{\"ok\":true,\"result\":" + result + "}";
}

struct Case {
    const char* name;
    std::string reply;
    const char* expected;
};

void runCases(const std::vector<Case>& cases, const std::function<void(const Json&)>& read)
{
    for (const Case& c : cases) {
        const Json reply = Json::parse(c.reply);
        EXPECT_EQ(outcome([&] { read(reply); }), QString::fromLatin1(c.expected)) << c.name;
    }
}

TEST(EgressReplies, TheEnvelopeYieldsOnlyAWellFormedResultOrAKnownRefusal)
{
    runCases(
        {
            { "success", ok("{}"), "ok" },
            { "known code", R"({"ok":false,"error_code":"scope_mismatch","error":"x"})", "management:scope_mismatch" },
            { "extra key on refusal", R"({"ok":false,"error_code":"scope_mismatch","error":"x","more":1})",
                "egress management fields do not match schema" },
            { "unknown code", R"({"ok":false,"error_code":"teapot","error":"x"})", "invalid egress management error" },
            { "numeric error", R"({"ok":false,"error_code":"not_armed","error":5})", "invalid egress management error" },
            { "no ok", R"({"result":{}})", "egress management fields do not match schema" },
            { "ok as text", R"({"ok":"true","result":{}})", "invalid egress management success envelope" },
            { "result a list", R"({"ok":true,"result":[]})", "invalid egress management success envelope" },
            { "not an object", "[1]", "egress management response must be an object" },
        },
        [](const Json& reply) { EgressManagementResponse::parse(reply); });
    EXPECT_EQ(outcome([] { EgressReplies::parseIdentity(std::nullopt); }), QStringLiteral("egress management response must be an object"));
}

TEST(EgressReplies, ConfigureAndIdentityRepliesAreCheckedKeyByKey)
{
    runCases(
        {
            { "configured",
                ok(R"({"status":"configured","contract":"host_replay@1","protocol_scope":"xray_outbound@1","switch_ready":false,"recovery_required":true})"),
                "ok" },
            { "flag as text",
                ok(R"({"status":"configured","contract":"host_replay@1","protocol_scope":"xray_outbound@1","switch_ready":"true","recovery_required":true})"),
                "invalid egress configure result" },
            { "other contract",
                ok(R"({"status":"configured","contract":"host_replay@2","protocol_scope":"xray_outbound@1","switch_ready":true,"recovery_required":true})"),
                "invalid egress configure result" },
            { "missing flag",
                ok(R"({"status":"configured","contract":"host_replay@1","protocol_scope":"xray_outbound@1","switch_ready":true})"),
                "egress management fields do not match schema" },
        },
        [](const Json& reply) { EgressReplies::parseConfigure(reply); });
    runCases(
        {
            { "identity",
                ok(R"({"schema_version":1,"protocol_scope":"xray_outbound@1","config_fingerprint":"hmac-sha256:1111111111111111111111111111111111111111111111111111111111111111"})"),
                "ok" },
            { "version 2", ok(R"({"schema_version":2,"protocol_scope":"xray_outbound@1","config_fingerprint":"x"})"),
                "unsupported egress identity schema" },
            { "upper-case digest",
                ok(R"({"schema_version":1,"protocol_scope":"xray_outbound@1","config_fingerprint":"hmac-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})"),
                "invalid egress config_fingerprint" },
            { "extra key", ok(R"({"schema_version":1,"protocol_scope":"xray_outbound@1","config_fingerprint":"x","y":1})"),
                "egress management fields do not match schema" },
        },
        [](const Json& reply) { EgressReplies::parseIdentity(reply); });
    const EgressIdentityReply identity = EgressReplies::parseIdentity(parsed(
        R"({"ok":true,"result":{"schema_version":1,"protocol_scope":"xray_outbound@1","config_fingerprint":"hmac-sha256:1111111111111111111111111111111111111111111111111111111111111111"}})"));
    EXPECT_EQ(identity.configFingerprint, QString::fromLatin1(kFp));
}

TEST(EgressReplies, AcknowledgementsMustNameTheOperationAndGeneration)
{
    const auto ack = [](const char* generation, const char* operation) {
        return ok(
            (std::string(R"({"status":"acknowledged","operation_id":")") + operation + R"(","generation_id":)" + generation + "}").c_str());
    };
    runCases(
        {
            { "matching", ack("7", "op-1"), "ok" },
            { "generation 0", ack("0", "op-1"), "invalid egress generation_id" },
            { "other valid generation", ack("8", "op-1"), "egress ack identity mismatch" },
            { "other operation", ack("7", "op-2"), "egress ack identity mismatch" },
            { "fraction", ack("7.5", "op-1"), "invalid egress generation_id" },
            { "2^53", ack("9007199254740992", "op-1"), "invalid egress generation_id" },
        },
        [](const Json& reply) { EgressReplies::parseAck(reply, 7, QStringLiteral("op-1")); });
}

TEST(EgressReplies, RecoveryStatesNameTheirActionAndIdentity)
{
    const auto pending = [](const char* status, const char* action, const char* generation = "3", const char* operation = "op-1") {
        return ok(std::string(R"({"status":")") + status
            + R"(","scope_id":"sha256:2222222222222222222222222222222222222222222222222222222222222222","operation_id":")" + operation
            + R"(","generation_id":)" + generation
            + R"(,"config_fingerprint":"hmac-sha256:1111111111111111111111111111111111111111111111111111111111111111","protocol_scope":"xray_outbound@1","required_action":")"
            + action + "\"}");
    };
    runCases(
        {
            { "clean", ok(R"({"status":"clean","switch_ready":true})"), "ok" },
            { "clean with extra key", ok(R"({"status":"clean","switch_ready":true,"x":1})"),
                "egress management fields do not match schema" },
            { "clean flag as number", ok(R"({"status":"clean","switch_ready":1})"), "invalid clean recovery result" },
            { "prepared", pending("prepared", "discard"), "ok" },
            { "committed", pending("committed", "replay"), "ok" },
            { "prepared asks replay", pending("prepared", "replay"), "invalid egress recovery action" },
            { "committed asks discard", pending("committed", "discard"), "invalid egress recovery action" },
            { "blank in operation", pending("prepared", "discard", "3", "op 1"), "invalid egress operation_id" },
            { "negative generation", pending("committed", "replay", "-1"), "invalid egress generation_id" },
            { "largest generation", pending("committed", "replay", "9007199254740991"), "ok" },
            { "unknown status", ok(R"({"status":"armed"})"), "unknown egress recovery status" },
        },
        [](const Json& reply) { EgressReplies::parseRecovery(reply); });
    const EgressRecoveryReply state = EgressReplies::parseRecovery(Json::parse(pending("committed", "replay")));
    EXPECT_EQ(state.phase, TransactionalEgressRecoveryPhase::committed);
    EXPECT_EQ(state.scopeId, QString::fromLatin1(kScope));
    EXPECT_EQ(state.operationId, QStringLiteral("op-1"));
    EXPECT_EQ(state.generationId, 3);
}

TEST(EgressReplies, SwitchRepliesCarryAnErrorExactlyWhereTheirStatusNeedsOne)
{
    const auto reply = [](const char* envelope, const char* status, const char* generation = "4") {
        return std::string(envelope) + "\"result\":{\"status\":\"" + status + "\",\"operation_id\":\"op-1\",\"generation_id\":" + generation
            + "}}";
    };
    runCases(
        {
            { "committed", reply("{\"ok\":true,", "committed"), "ok" },
            { "committed without ok", reply("{", "committed"), "ok" },
            { "committed but ok false", reply("{\"ok\":false,", "committed"),
                "transactional egress response envelope does not match status schema" },
            { "failed with error", reply("{\"ok\":false,\"error\":\"e\",", "failed"), "ok" },
            { "failed without error", reply("{\"ok\":false,", "failed"),
                "transactional egress response envelope does not match status schema" },
            { "failed with blank error", reply("{\"ok\":false,\"error\":\"  \",", "failed"),
                "transactional egress response envelope does not match status schema" },
            { "superseded ok false", reply("{\"ok\":false,", "superseded"),
                "transactional egress response envelope does not match status schema" },
            { "not persisted without error", reply("{\"ok\":true,", "committed_but_not_persisted"),
                "transactional egress response envelope does not match status schema" },
            { "data plane with error", reply("{\"ok\":false,\"error\":\"down\",", "data_plane_unavailable"), "ok" },
            { "unknown status", reply("{", "armed"), "transactional egress result has unknown status" },
            { "generation 0", reply("{", "committed", "0"), "transactional egress result generation_id must be a positive JSON-safe int" },
            { "no result", R"({"ok":true})", "transactional egress response is missing result object" },
            { "extra result key", R"({"result":{"status":"committed","operation_id":"op-1","generation_id":4,"x":1}})",
                "transactional egress result fields do not match schema" },
            { "other operation", R"({"result":{"status":"committed","operation_id":"op-2","generation_id":4}})",
                "transactional egress result operation_id mismatch" },
            { "a list", "[]", "transactional egress result must be an object" },
        },
        [](const Json& r) { EgressReplies::parseSwitch(r, QStringLiteral("op-1")); });
    const EgressSwitchResult result = EgressReplies::parseSwitch(
        Json::parse(R"({"ok":false,"error":"down","result":{"status":"data_plane_unavailable","operation_id":"op-1","generation_id":4}})"),
        QStringLiteral("op-1"));
    EXPECT_EQ(result, (EgressSwitchResult { EgressSwitchStatus::dataPlaneUnavailable, QStringLiteral("op-1"), 4 }));
    EXPECT_EQ(egressSwitchStatusName(result.status), QStringLiteral("EgressSwitchStatus.dataPlaneUnavailable"));
}

TEST(EgressReplies, TheCapabilityBlockMustBeExactlyVersionOneWithFourTrueFlags)
{
    const Json good = parsed(
        R"({"schema_version":1,"preserves_existing_flows":true,"preflight":true,"ordered_endpoint_generation":true,"durable_reconciliation":true})");
    const auto with = [&good](const char* key, Json value) {
        Json block = good;
        block[key] = std::move(value);
        return Json { { "transactional_egress_switch", block } };
    };
    EXPECT_TRUE(EgressReplies::supportsTransactionalEgressSwitch(Json { { "transactional_egress_switch", good } }));
    EXPECT_FALSE(EgressReplies::supportsTransactionalEgressSwitch(with("schema_version", 2)));
    EXPECT_FALSE(EgressReplies::supportsTransactionalEgressSwitch(with("sixth", true)));
    EXPECT_FALSE(EgressReplies::supportsTransactionalEgressSwitch(with("preflight", "true")));
    EXPECT_FALSE(EgressReplies::supportsTransactionalEgressSwitch(Json { { "transactional_egress_switch", nullptr } }));
    EXPECT_FALSE(EgressReplies::supportsTransactionalEgressSwitch(std::nullopt));
}

TEST(EgressScopes, DigestsUseTheCoresLabelsOverTrimmedValues)
{
    EXPECT_EQ(EgressScope::accountScope(QStringLiteral(" acct-hash "), QStringLiteral("device-1 ")),
        QStringLiteral("d5ea56d062ca418c343091c004ed7647db12ad1a45740d86574ab68ba97c3a15"));
    EXPECT_EQ(EgressScope::airportScope(QStringLiteral("AIRPORT_3B71E9D04A62"), QStringLiteral("device-1")),
        QStringLiteral("0032c81285c4a015235c90c9cf2c42657b37304b9ea9e2dcb16b06233b325b59"));
    EXPECT_EQ(EgressScope::installationScope(QStringLiteral("device-1")),
        QStringLiteral("e1c5c41ededcb91a417eb9455af882700f61cfb802e47123cc9f376844bf9be7"));
    EXPECT_EQ(EgressScope::scopeId(QStringLiteral("d5ea56d062ca418c343091c004ed7647db12ad1a45740d86574ab68ba97c3a15"),
                  QStringLiteral("0032c81285c4a015235c90c9cf2c42657b37304b9ea9e2dcb16b06233b325b59"),
                  QStringLiteral("e1c5c41ededcb91a417eb9455af882700f61cfb802e47123cc9f376844bf9be7")),
        QStringLiteral("sha256:a19a59cb53965b28ee2400f1e6293dbc5f000ab1de95035f1f0e43989c5600f9"));
    for (const auto& [value, device] : { std::pair { "acct", "  " }, std::pair { " ", "device-1" } }) {
        try {
            EgressScope::accountScope(QString::fromLatin1(value), QString::fromLatin1(device));
            ADD_FAILURE() << "blank input accepted";
        } catch (const ArgumentError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("scope cannot be empty"));
        }
    }
}

} // namespace
