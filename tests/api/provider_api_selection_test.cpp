#include "app/api/api_errors.h"
#include "app/api/client_mutation_routes.h"
#include "app/api/provider_api_selection.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_provider_core.h"

#include <gtest/gtest.h>

namespace {

Json mutationEntry(const char* action, const char* path, bool session, bool durable, qint64 limit)
{
    return Json { { "action", action }, { "path", path }, { "requires_session", session }, { "durable", durable },
        { "max_response_bytes", limit } };
}

Json contract(Json mutations = Json::array())
{
    return Json { { "schema", "client-contract@1" }, { "contract_version", 1 }, { "contract_revision", 1 }, { "schema_version", 1 },
        { "core_abi_version", 2 }, { "query_path", "/api/v3/client/query" }, { "fallback_path", nullptr }, { "v2_fallback_allowed", false },
        { "authenticated_read_actions", Json::array() }, { "identity", { { "mutations", mutations } } } };
}

class ProviderApiSelectionTest : public VirtualTimeTest {
protected:
    Json resolve(std::optional<Json> c, const char* tenant = "T", const char* device = "D")
    {
        return awaitVirtual(
            clock(), ProviderApiSelection::resolve(core, std::move(c), QString::fromUtf8(tenant), QString::fromUtf8(device)));
    }
    QString reasonOf(std::function<void()> fn)
    {
        try {
            fn();
            return QString();
        } catch (const ProviderV3ContractIncompatibility& e) {
            return e.reasonCode();
        }
    }
    FakeProviderCore core;
};

TEST_F(ProviderApiSelectionTest, TheClientsOwnRecordsBeforeTheCoreIsAsked)
{
    const Json none = resolve(std::nullopt);
    EXPECT_EQ(none["decision"], "use_v2");
    EXPECT_EQ(none["reason_code"], "provider_v3_not_advertised");
    EXPECT_EQ(none["query_path"], "/api/v2/query");
    EXPECT_FALSE(none.contains("_client_installation_id"));
    EXPECT_EQ(resolve(contract(), "T", " ")["reason_code"], "provider_v3_installation_identity_unknown");
    core.loadable = false;
    const Json noCore = resolve(contract());
    EXPECT_EQ(noCore["reason_code"], "provider_v3_core_contract_unavailable");
    EXPECT_EQ(noCore["_client_installation_id"], "D");
    EXPECT_TRUE(core.contractInputs.isEmpty());
}

TEST_F(ProviderApiSelectionTest, AnAcceptedContractListsTheMutationsThatMatch)
{
    const Json selection = resolve(contract(Json::array({ mutationEntry("device.heartbeat", "/api/v3/client/query", true, false, 65536),
        mutationEntry("plan.order", "/api/v3/client/query", true, true, 65536) })));
    EXPECT_EQ(selection["decision"], "use_v3");
    EXPECT_EQ(selection["_client_airport_id"], "T");
    EXPECT_EQ(selection["_client_installation_id"], "D");
    ASSERT_EQ(selection["identity_mutations"].size(), 2u);
    EXPECT_EQ(selection["identity_mutations"][0]["action"], "device.heartbeat");
    // Every row of the table is asked about, in table order.
    ASSERT_EQ(core.mutationActions.size(), 38);
    EXPECT_EQ(core.mutationActions.first(), QStringLiteral("auth.send_verify"));
    EXPECT_EQ(core.mutationActions.last(), QStringLiteral("client.crash.report"));
}

TEST_F(ProviderApiSelectionTest, DowngradesAndRefusals)
{
    core.contractJudge = [](const QString&, quint64) {
        return Json { { "decision", "use_v3" }, { "reason_code", "ok" }, { "core_abi_version", 3 }, { "v2_fallback_allowed", false },
            { "fallback_path", nullptr }, { "query_path", "/api/v3/client/query" } };
    };
    const Json abi = resolve(contract());
    EXPECT_EQ(abi["decision"], "blocked");
    EXPECT_EQ(abi["reason_code"], "provider_v3_core_abi_unsupported");
    EXPECT_TRUE(abi["query_path"].is_null());
    EXPECT_TRUE(abi["fallback_path"].is_null());
    EXPECT_FALSE(abi.contains("identity_mutations"));

    core.contractJudge = nullptr;
    core.exports.remove(QStringLiteral("zyn_provider_v3_validate_response_v1"));
    EXPECT_EQ(resolve(contract())["reason_code"], "provider_v3_response_validator_unavailable");
    core.exports.insert(QStringLiteral("zyn_provider_v3_validate_response_v1"));

    for (const Json& breach : { Json { { "v2_fallback_allowed", true }, { "fallback_path", nullptr } },
             Json { { "v2_fallback_allowed", false }, { "fallback_path", "/elsewhere" } } }) {
        core.contractJudge = [breach](const QString&, quint64) {
            Json d = Json { { "decision", "use_v3" }, { "reason_code", "ok" }, { "core_abi_version", 2 },
                { "query_path", "/api/v3/client/query" } };
            d.update(breach);
            return d;
        };
        EXPECT_EQ(reasonOf([&] { resolve(contract()); }), QStringLiteral("provider_v3_route_contract_invalid")) << compactJsonStd(breach);
    }
    core.contractJudge = [](const QString&, quint64) {
        return Json { { "decision", "use_v3" }, { "reason_code", "ok" }, { "core_abi_version", 2 },
            { "query_path", "/api/v3/client/query" }, { "v2_fallback_allowed", false } };
    };
    EXPECT_EQ(reasonOf([&] { resolve(contract()); }), QStringLiteral("provider_v3_route_contract_invalid"));

    core.contractJudge = [](const QString&, quint64) { return Json { { "decision", "maybe" }, { "reason_code", "x" } }; };
    EXPECT_EQ(resolve(contract())["reason_code"], "provider_v3_selector_response_invalid");
}

TEST_F(ProviderApiSelectionTest, AnOversizedContractIsNotHandedToTheCore)
{
    Json big = contract();
    big["padding"] = std::string(65536, 'x');
    const Json selection = resolve(big);
    EXPECT_EQ(selection["decision"], "blocked");
    EXPECT_EQ(selection["reason_code"], "provider_v3_contract_input_too_large");
    EXPECT_TRUE(core.contractInputs.isEmpty());
}

TEST(ShouldRouteAsV3Mutation, TheEntryMustMatchTheTableRow)
{
    auto selection = [](Json entry) { return std::optional<Json>(Json { { "decision", "use_v3" }, { "identity_mutations", { entry } } }); };
    struct Case {
        const char* action;
        Json entry;
        bool routes;
    };
    const Case cases[] = {
        { "device.heartbeat", mutationEntry("device.heartbeat", "/api/v3/client/query", true, false, 65536), true },
        { "device.heartbeat", mutationEntry("device.heartbeat", "/api/v3/client/query", true, true, 65536), false },
        { "device.heartbeat", mutationEntry("device.heartbeat", "/api/v3/client/pre-auth/query", true, false, 65536), false },
        { "qr.init", mutationEntry("qr.init", "/api/v3/client/pre-auth/query", false, true, 65536), true },
        { "qr.init", mutationEntry("qr.init", "/api/v3/client/pre-auth/query", true, true, 65536), false },
        { "user.add_rule_subscription", mutationEntry("user.add_rule_subscription", "/api/v3/client/query", true, true, 4194304), true },
        { "user.add_rule_subscription", mutationEntry("user.add_rule_subscription", "/api/v3/client/query", true, true, 65536), false },
        { "client.crash.report", mutationEntry("client.crash.report", "/api/v3/client/crash-report", true, false, 65536), true },
        { "client.crash.report", mutationEntry("client.crash.report", "/api/v3/client/query", true, false, 65536), false },
        { "cs.send_image", mutationEntry("cs.send_image", "/api/v3/client/cs/image", true, true, 65536), true },
        { "auth.login", mutationEntry("auth.login", "/api/v3/client/pre-auth/query", false, true, 65536), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(compactJsonStd(c.entry));
        EXPECT_EQ(ProviderApiSelection::shouldRouteAsV3Mutation(QString::fromUtf8(c.action), selection(c.entry)), c.routes);
    }
    Json blocked = *selection(cases[0].entry);
    blocked["decision"] = "blocked";
    EXPECT_FALSE(ProviderApiSelection::shouldRouteAsV3Mutation(QStringLiteral("device.heartbeat"), blocked));
    EXPECT_FALSE(ProviderApiSelection::shouldRouteAsV3Mutation(QStringLiteral("device.heartbeat"), std::nullopt));
}

TEST_F(ProviderApiSelectionTest, ReadsTakeTheGeneration3RouteOnly)
{
    const QueryRouteSelection s = QueryRouteSelection::select(
        std::nullopt, QStringLiteral("user.info"), QStringLiteral("T"), QStringLiteral("D"), QStringLiteral("v3-required"));
    EXPECT_EQ(s.queryPath, QStringLiteral("/api/v3/client/query"));
    EXPECT_EQ(s.fallbackPath, QStringLiteral("/api/v3/client/query"));
    EXPECT_TRUE(s.useV3Read);
    EXPECT_FALSE(s.fallbackAllowed);
    EXPECT_EQ(reasonOf([] {
        QueryRouteSelection::select(std::nullopt, QStringLiteral("auth.login"), QStringLiteral("T"), QStringLiteral("D"), {});
    }),
        QStringLiteral("client_v3_action_unsupported"));
    EXPECT_EQ(reasonOf([] { QueryRouteSelection::select(std::nullopt, QStringLiteral("user.info"), QStringLiteral("T"), QString(), {}); }),
        QStringLiteral("provider_v3_selection_scope_mismatch"));
}

TEST_F(ProviderApiSelectionTest, RepliesAreJudgedByTheCoresValidator)
{
    core.initialized = true;
    const QString okReply = QStringLiteral(R"({"c":0,"m":"ok","d":{}})");
    EXPECT_EQ(
        ProviderApiSelection::checkResponse(core, QStringLiteral("user.info"), false, 200, okReply), ProviderV3ResponseDecision::accept);
    EXPECT_EQ(reasonOf([&] { ProviderApiSelection::checkResponse(core, QStringLiteral("user.info"), false, 503, okReply); }),
        QStringLiteral("provider_v3_http_status_503"));
    EXPECT_EQ(
        ProviderApiSelection::checkResponse(core, QStringLiteral("user.info"), true, 503, okReply), ProviderV3ResponseDecision::fallbackV2);
    core.responseJudge = [](const QString&, bool, int, const QString&) {
        return Json { { "decision", "fallback_v2" }, { "reason_code", "r" } };
    };
    EXPECT_EQ(reasonOf([&] { ProviderApiSelection::checkResponse(core, QStringLiteral("user.info"), false, 200, okReply); }),
        QStringLiteral("r"));
    core.responseJudge = [](const QString&, bool, int, const QString&) { return Json { { "decision", "accept" } }; };
    EXPECT_EQ(reasonOf([&] { ProviderApiSelection::checkResponse(core, QStringLiteral("user.info"), false, 200, okReply); }),
        QStringLiteral("provider_v3_validator_response_invalid"));
    core.responseJudge = nullptr;
    // Size limits come before the core.
    const QString big(65537, QLatin1Char(' '));
    const int asked = int(core.validatedOperations.size());
    EXPECT_EQ(reasonOf([&] { ProviderApiSelection::checkResponse(core, QStringLiteral("pay.methods"), false, 200, big); }),
        QStringLiteral("provider_v3_response_too_large"));
    EXPECT_EQ(core.validatedOperations.size(), asked);
    const QString fourMiB
        = QStringLiteral(R"({"c":0,"m":"ok","d":{"raw":")") + QString(4194304 - 31, QLatin1Char('r')) + QStringLiteral(R"("}})");
    ASSERT_EQ(fourMiB.toUtf8().size(), 4194304);
    EXPECT_EQ(
        ProviderApiSelection::checkResponse(core, QStringLiteral("user.sub"), false, 200, fourMiB), ProviderV3ResponseDecision::accept);
    EXPECT_EQ(
        reasonOf([&] { ProviderApiSelection::checkResponse(core, QStringLiteral("user.sub"), false, 200, fourMiB + QLatin1Char(' ')); }),
        QStringLiteral("provider_v3_response_too_large"));
    core.exports.clear();
    EXPECT_EQ(reasonOf([&] { ProviderApiSelection::checkResponse(core, QStringLiteral("user.info"), false, 200, okReply); }),
        QStringLiteral("provider_v3_response_validator_unavailable"));
}

// Four bytes of the sealed reply for three of its text, and 64 KiB for the rest of the envelope.
TEST(ProviderApiSelectionRawSize, RefusesWhatCannotDecodeWithinTheLimit)
{
    const auto refused = [](const char* op, qint64 raw) {
        try {
            ProviderApiSelection::checkRawResponseSize(QString::fromLatin1(op), raw);
            return QString();
        } catch (const ProviderV3ContractIncompatibility& e) {
            return e.reasonCode();
        }
    };
    EXPECT_EQ(refused("user.sub", 5657940), QString());
    EXPECT_EQ(refused("user.sub", 5657941), QStringLiteral("provider_v3_response_too_large"));
    EXPECT_EQ(refused("notice.list", 1463636), QString());
    EXPECT_EQ(refused("notice.list", 1463637), QStringLiteral("provider_v3_response_too_large"));
    EXPECT_EQ(refused("user.info", 152916), QString());
    EXPECT_EQ(refused("user.info", 152917), QStringLiteral("provider_v3_response_too_large"));
}

TEST(ClientMutationRoutes, TheTableHasItsRowsAndPaths)
{
    EXPECT_EQ(ClientMutationRoutes::table().size(), 38);
    const std::pair<const char*, const char*> paths[] = { { "auth.send_verify", "/api/v3/client/pre-auth/query" },
        { "plan.order", "/api/v3/client/query" }, { "cs.send_image", "/api/v3/client/cs/image" },
        { "client.telemetry.preauth", "/api/v3/client/telemetry" }, { "client.crash.report", "/api/v3/client/crash-report" } };
    for (const auto& [action, path] : paths)
        EXPECT_EQ(ClientMutationRoutes::find(QString::fromUtf8(action))->routePath(), QString::fromUtf8(path)) << action;
    EXPECT_EQ(ClientMutationRoutes::find(QStringLiteral("user.update_rule_entries"))->bodyBudget, 327680);
    EXPECT_EQ(ClientMutationRoutes::find(QStringLiteral("client.telemetry.ingest"))->bodyBudget, 524288);
    EXPECT_EQ(ClientMutationRoutes::find(QStringLiteral("device.heartbeat"))->effect, ClientMutationEffect::check);
    EXPECT_FALSE(ClientMutationRoutes::isClientMutationOp(QStringLiteral("auth.login")));
    EXPECT_TRUE(ClientMutationRoutes::usesPersistedAuthority(QStringLiteral("device.register")));
    EXPECT_FALSE(ClientMutationRoutes::usesPersistedAuthority(QStringLiteral("plan.order")));
}

} // namespace
