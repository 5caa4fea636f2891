#include "app/api/api_errors.h"
#include "app/api/client_mutation_executor.h"
#include "app/api/client_mutation_journal.h"
#include "app/api/client_mutation_routes.h"
#include "app/api/pending_client_mutation.h"
#include "app/api/query_operations.h"
#include "app/api/session_cache_stale.h"
#include "app/transport/encrypted_http_errors.h"
#include "app/transport/socket_error.h"
#include "tests/support/await_task.h"
#include "tests/support/known_answer_vectors.h"
#include "tests/support/scripted_envelope_service.h"

#include <gtest/gtest.h>

namespace {

const QString kSlot = QStringLiteral("security_client_mutation_operations");

// A selection that routes every mutation of the table.
Json fullSelection()
{
    Json entries = Json::array();
    for (const ClientMutationRouteSpec& row : ClientMutationRoutes::table())
        entries.push_back(Json { { "decision", "use_v3" }, { "reason_code", "listed" }, { "action", row.action.toStdString() },
            { "path", row.routePath().toStdString() }, { "requires_session", row.route == ClientMutationRoute::session },
            { "durable", row.effect == ClientMutationEffect::effect },
            { "max_response_bytes", QueryOperations::ruleOperationSet().contains(row.action) ? 4194304 : 65536 } });
    return Json { { "decision", "use_v3" }, { "identity_mutations", entries } };
}

TEST(RequestFingerprint, MatchesTheIndependentVectors)
{
    const Json vectors = loadVectors(QStringLiteral("api/vectors.json")).value("request_fingerprints", Json::array());
    ASSERT_EQ(vectors.size(), 4u);
    for (const Json& v : vectors) {
        SCOPED_TRACE(v["name"].get<std::string>());
        EXPECT_EQ(canonicalJsonText(v["params"]), text(v["canonical"]));
        EXPECT_EQ(requestFingerprint(text(v["owner"]), text(v["action"]), text(v["tenant"]), text(v["device"]), v["params"],
                      v["session_bound"].get<bool>()),
            text(v["fingerprint"]));
    }
}

TEST(PendingClientMutationRecord, StoredRecordsAreChecked)
{
    PendingClientMutation r;
    r.airportId = QStringLiteral("T1");
    r.deviceId = QStringLiteral("dev-1");
    r.accountOwner = QStringLiteral("owner-1");
    r.action = QStringLiteral("plan.order");
    r.params = Json { { "plan_id", 1 } };
    r.sessionBound = true;
    r.operationId = PendingClientMutation::newOperationId();
    r.operationCreatedAt = 100;
    r.authorityKeyId = QStringLiteral("k1");
    r.authorityKey = QByteArray(32, 'K');
    r.authoritySessionToken = QStringLiteral("session-1");
    r.requestFingerprint = requestFingerprint(r.accountOwner, r.action, r.airportId, r.deviceId, r.params, true);
    EXPECT_NO_THROW(r.validate());
    EXPECT_TRUE(PendingClientMutation::fromJson(r.toJson()).sameOperation(r));

    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        const char* message;
    };
    const std::vector<Case> cases = {
        { "params a list", [](Json& j) { j["params"] = Json::array(); }, "invalid persisted mutation params" },
        { "no operation id", [](Json& j) { j.erase("operation_id"); }, "invalid persisted mutation field" },
        { "time as text", [](Json& j) { j["operation_created_at"] = "100"; }, "invalid persisted mutation time" },
        { "device with a blank end", [](Json& j) { j["device_id"] = "dev-1 "; }, "deviceId" },
        { "key of 16 bytes", [](Json& j) { j["authority_key"] = Json(std::vector<int>(16, 1)); }, "authorityKey" },
        { "pre-auth with a token", [](Json& j) { j["session_bound"] = false; }, "pre-auth authoritySessionToken" },
        { "check action", [](Json& j) { j["action"] = "device.heartbeat"; }, "non-durable action must not be persisted" },
        { "unknown action", [](Json& j) { j["action"] = "auth.login"; }, "unknown persisted mutation action" },
        { "upper-case id", [](Json& j) { j["operation_id"] = toQString(j["operation_id"].get<std::string>()).toUpper().toStdString(); },
            "invalid pending client mutation operation" },
        { "transport fields", [](Json& j) { j["params"]["timestamp"] = 1; }, "persisted mutation params carry transport fields" },
        { "other parameters", [](Json& j) { j["params"]["plan_id"] = 2; }, "persisted mutation fingerprint mismatch" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json j = r.toJson();
        c.change(j);
        try {
            PendingClientMutation::fromJson(j);
            ADD_FAILURE() << "accepted";
        } catch (const AppError& e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(c.message));
        }
    }
}

class ClientMutationTest : public VirtualTimeTest {
protected:
    ClientMutationTest()
        : service(&clock())
    {
        ClientMutationExecutor::Dependencies deps;
        deps.scope = &service.scope;
        deps.bootstrapGeneration = [this] { return bootstrap; };
        deps.hasTrustedOrigin = [this] { return trusted; };
        deps.storage = &service.storage;
        deps.keys = &service.keys;
        deps.readSessionToken = [this]() -> QCoro::Task<std::optional<QString>> { co_return std::optional<QString>(storedToken); };
        deps.http = &service.http();
        deps.core = &service.core;
        deps.siteCapabilities = [] { return Json { { "regexp_v1", true } }; };
        executor = std::make_unique<ClientMutationExecutor>(deps);
    }

    Json run(const char* action, Json params, ClientMutationExecutor::OnReply onReply = {})
    {
        return awaitVirtual(
            clock(), executor->run(QString::fromUtf8(action), params, service.sessions.generation(), fullSelection(), onReply));
    }
    QMap<QString, PendingClientMutation> journal()
    {
        ClientMutationJournal j(service.storage, QStringLiteral("T1"), QStringLiteral("dev-1"));
        return awaitVirtual(clock(), j.readAll());
    }
    template <typename Fn> QString failure(Fn fn)
    {
        try {
            fn();
            return QString();
        } catch (const AppError& e) {
            return e.message();
        }
    }

    ScriptedEnvelopeService service;
    std::unique_ptr<ClientMutationExecutor> executor;
    qint64 bootstrap = 1;
    bool trusted = true;
    std::optional<QString> storedToken;
};

TEST_F(ClientMutationTest, AnEffectMutationIsJournaledSentWithItsOperationAndCleared)
{
    service.script(QStringLiteral("plan.order"), { [this](const EnvelopeRequest&) {
        EXPECT_EQ(journal().size(), 1);
        return EnvelopeAnswer::data(Json { { "trade_no", "D1" } });
    } });
    EXPECT_EQ(run("plan.order", Json { { "period", "month_price" }, { "plan_id", 2 } })["trade_no"], "D1");
    const EnvelopeRequest& r = service.received.at(0);
    const QString id = toQString(r.body["o"]["id"].get<std::string>());
    EXPECT_TRUE(PendingClientMutation::isOperationId(id));
    EXPECT_EQ(r.header("idempotency-key"), id);
    EXPECT_EQ(r.header("x-client-operation-created-at"), QString::number(r.body["o"]["created_at"].get<qint64>()));
    EXPECT_EQ(r.body["s"], "session-1");
    EXPECT_EQ(r.body["p"], (Json { { "period", "month_price" }, { "plan_id", 2 } }));
    EXPECT_TRUE(journal().isEmpty());
    EXPECT_FALSE(service.storage.contains(kSlot));
}

TEST_F(ClientMutationTest, AnUnresolvedRequestIsSentAgainUnderItsOperation)
{
    service.script(QStringLiteral("plan.order"), EnvelopeAnswer::fail(SocketError(QStringLiteral("reset"))));
    EXPECT_THROW(run("plan.order", Json { { "plan_id", 2 }, { "period", "month_price" } }), SocketError);
    ASSERT_EQ(journal().size(), 1);
    // The same parameters in another order are the same request.
    run("plan.order", Json { { "period", "month_price" }, { "plan_id", 2 } });
    const auto sent = service.of(QStringLiteral("plan.order"));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("idempotency-key"), sent[1].header("idempotency-key"));
    EXPECT_EQ(sent[0].body["o"], sent[1].body["o"]);
    EXPECT_TRUE(journal().isEmpty());
}

TEST_F(ClientMutationTest, AFailureTheServiceStatedWithAMatchingReceiptSettlesTheRecord)
{
    auto refuse = [](int code) {
        return [code](const EnvelopeRequest& r) {
            return EnvelopeAnswer::code(code, "refused",
                Json { { "state", "completed" }, { "id", r.body["o"]["id"] }, { "created_at", r.body["o"]["created_at"] } });
        };
    };
    service.script(QStringLiteral("plan.order"), { refuse(4091) });
    EXPECT_THROW(run("plan.order", Json { { "plan_id", 1 } }), EncryptedHttpException);
    EXPECT_EQ(journal().size(), 1);
    service.script(QStringLiteral("plan.order"), { [](const EnvelopeRequest&) { return EnvelopeAnswer::outer(2003); } });
    EXPECT_THROW(run("plan.order", Json { { "plan_id", 1 } }), EncryptedHttpException);
    EXPECT_EQ(journal().size(), 1);
    service.script(QStringLiteral("plan.order"), { refuse(4001) });
    EXPECT_THROW(run("plan.order", Json { { "plan_id", 1 } }), EncryptedHttpException);
    EXPECT_TRUE(journal().isEmpty());
}

TEST_F(ClientMutationTest, ChecksAreSentAtOnceWithRetriesAllowedExceptTheSessionRefresh)
{
    service.baseUrls = { QStringLiteral("https://down.test"), QStringLiteral("https://up.test") };
    service.baseFaults.insert(QStringLiteral("https://down.test"), EnvelopeAnswer::fail(TimeoutError()));
    run("device.heartbeat", Json { { "fp", 1 } });
    const auto heartbeats = service.of(QStringLiteral("device.heartbeat"));
    ASSERT_EQ(heartbeats.size(), 2u);
    EXPECT_FALSE(heartbeats[1].body.contains("o"));
    EXPECT_FALSE(heartbeats[1].hasHeader("idempotency-key"));
    EXPECT_TRUE(heartbeats[1].url.startsWith(QStringLiteral("https://up.test")));
    EXPECT_THROW(run("session.refresh", Json::object()), TimeoutError);
    EXPECT_EQ(service.of(QStringLiteral("session.refresh")).size(), 1u);
    EXPECT_FALSE(service.storage.contains(kSlot));
}

TEST_F(ClientMutationTest, BodyBudgetsAreCountedInCanonicalBytes)
{
    const size_t frame = canonicalJsonText(Json { { "entries", "" } }).toUtf8().size();
    EXPECT_NO_THROW(run("user.update_rule_entries", Json { { "entries", std::string(327680 - frame, 'e') } }));
    EXPECT_EQ(failure([&] {
        run("user.update_rule_entries", Json { { "entries", std::string(327681 - frame, 'e') } });
    }),
        QStringLiteral("client mutation request exceeds its route body budget"));
    ASSERT_EQ(service.of(QStringLiteral("user.update_rule_entries")).size(), 1u);
    EXPECT_EQ(service.of(QStringLiteral("user.update_rule_entries")).at(0).body["geo_caps"]["regexp_v1"], true);
    EXPECT_EQ(failure([&] {
        run("device.heartbeat", Json { { "x", std::string(32769, 'h') } });
    }),
        QStringLiteral("client mutation request exceeds its route body budget"));
}

TEST_F(ClientMutationTest, AtMost64UnresolvedMutationsPerScope)
{
    service.fallback = [](const EnvelopeRequest&) { return EnvelopeAnswer::fail(SocketError(QStringLiteral("down"))); };
    for (int i = 0; i < 64; ++i)
        EXPECT_THROW(run("user.redeem", Json { { "code", i } }), SocketError);
    EXPECT_EQ(journal().size(), 64);
    EXPECT_EQ(failure([&] { run("user.redeem", Json { { "code", 64 } }); }), QStringLiteral("too many unresolved client mutations"));
    service.fallback = [](const EnvelopeRequest&) { return EnvelopeAnswer::data(); };
    EXPECT_NO_THROW(run("user.redeem", Json { { "code", 7 } }));
    EXPECT_EQ(journal().size(), 63);
}

TEST_F(ClientMutationTest, PreAuthRecordsCarryNoToken)
{
    service.script(QStringLiteral("qr.init"), EnvelopeAnswer::fail(SocketError(QStringLiteral("down"))));
    EXPECT_THROW(run("qr.init", Json::object()), SocketError);
    const auto records = journal();
    ASSERT_EQ(records.size(), 1);
    EXPECT_FALSE(records.first().sessionBound);
    EXPECT_TRUE(records.first().authoritySessionToken.isEmpty());
    EXPECT_TRUE(service.received.at(0).body["s"].is_null());
    EXPECT_TRUE(service.received.at(0).url.endsWith(QStringLiteral("/api/v3/client/pre-auth/query")));
}

TEST_F(ClientMutationTest, PersistedAuthorityTravelsWithItsRecord)
{
    // The record is made under the old key and token...
    service.keys.key = QByteArray(32, 'O');
    service.keys.currentKeyId = QStringLiteral("k-old");
    service.keys.token = QStringLiteral("token-old");
    service.script(QStringLiteral("device.register"), EnvelopeAnswer::fail(SocketError(QStringLiteral("down"))));
    service.script(QStringLiteral("plan.order"), EnvelopeAnswer::fail(SocketError(QStringLiteral("down"))));
    EXPECT_THROW(run("device.register", Json { { "device_id", "dev-1" } }), SocketError);
    EXPECT_THROW(run("plan.order", Json { { "plan_id", 1 } }), SocketError);
    // ...and sent again after both changed.
    service.keys.key = QByteArray(32, 'K');
    service.keys.currentKeyId = QStringLiteral("k1");
    service.keys.token = QStringLiteral("token-new");
    run("device.register", Json { { "device_id", "dev-1" } });
    run("plan.order", Json { { "plan_id", 1 } });
    const auto registers = service.of(QStringLiteral("device.register"));
    EXPECT_EQ(registers.at(1).header("X-Key-ID"), QStringLiteral("k-old"));
    EXPECT_EQ(registers.at(1).body["s"], "token-old");
    const auto orders = service.of(QStringLiteral("plan.order"));
    EXPECT_EQ(orders.at(1).header("X-Key-ID"), QStringLiteral("k1"));
    EXPECT_EQ(orders.at(1).body["s"], "token-new");
}

TEST_F(ClientMutationTest, ALegacyUnknownTokenIsReplacedByTheCurrentOne)
{
    PendingClientMutation r;
    r.airportId = QStringLiteral("T1");
    r.deviceId = QStringLiteral("dev-1");
    r.accountOwner = QStringLiteral("owner-1");
    r.action = QStringLiteral("device.register");
    r.params = Json { { "device_id", "dev-1" } };
    r.sessionBound = true;
    r.operationId = PendingClientMutation::newOperationId();
    r.operationCreatedAt = 100;
    r.authorityKeyId = QStringLiteral("k1");
    r.authorityKey = QByteArray(32, 'K');
    r.authoritySessionToken = QStringLiteral("legacy-unknown");
    r.requestFingerprint = requestFingerprint(r.accountOwner, r.action, r.airportId, r.deviceId, r.params, true);
    ClientMutationJournal j(service.storage, QStringLiteral("T1"), QStringLiteral("dev-1"));
    awaitVirtual(clock(), j.store(r));
    run("device.register", Json { { "device_id", "dev-1" } });
    EXPECT_EQ(service.received.at(0).body["s"], "session-1");
    EXPECT_EQ(service.received.at(0).header("idempotency-key"), r.operationId);
}

TEST_F(ClientMutationTest, TheAuthorityAndScopeMustBeThere)
{
    service.keys.token.reset();
    try {
        run("plan.order", Json::object());
        ADD_FAILURE();
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.serviceCode(), 2001);
        EXPECT_EQ(e.message(), QStringLiteral("无效的会话"));
        EXPECT_FALSE(e.serverVerified());
    }
    // The stored token stands in when the bundle has none.
    storedToken = QStringLiteral("stored-token");
    run("plan.order", Json::object());
    EXPECT_EQ(service.received.back().body["s"], "stored-token");
    trusted = false;
    EXPECT_EQ(failure([&] { run("plan.order", Json::object()); }), QStringLiteral("V3 client scope unavailable"));
    trusted = true;
    service.keys.currentKeyId.clear();
    EXPECT_EQ(failure([&] { run("user.redeem", Json::object()); }), QStringLiteral("V3 client authority unavailable"));
    service.keys.currentKeyId = QStringLiteral("k1");
    EXPECT_THROW(awaitVirtual(clock(), executor->run(QStringLiteral("plan.order"), Json::object(), 1, std::nullopt)),
        ProviderV3ContractIncompatibility);
    EXPECT_THROW(awaitVirtual(clock(), executor->run(QStringLiteral("user.info"), Json::object(), 1, fullSelection())), ArgumentError);
}

TEST_F(ClientMutationTest, ABootstrapDuringTheCallDropsItsReply)
{
    service.script(QStringLiteral("plan.order"), { [this](const EnvelopeRequest&) {
        ++bootstrap;
        return EnvelopeAnswer::data();
    } });
    EXPECT_THROW(run("plan.order", Json { { "plan_id", 3 } }), SessionCacheStale);
    // The reply was not taken as the outcome: the record stays for the next try.
    EXPECT_EQ(journal().size(), 1);
}

TEST_F(ClientMutationTest, OnReplyRunsBeforeTheRecordIsSettled)
{
    bool journaledDuringReply = false;
    run("device.register", Json { { "device_id", "dev-1" } }, [&](Json d) -> QCoro::Task<void> {
        journaledDuringReply = journal().size() == 1;
        EXPECT_TRUE(d.is_object());
        co_return;
    });
    EXPECT_TRUE(journaledDuringReply);
    EXPECT_TRUE(journal().isEmpty());
}

} // namespace
