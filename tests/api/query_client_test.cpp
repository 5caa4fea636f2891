#include "app/api/api_errors.h"
#include "app/api/query_client.h"
#include "app/api/query_operations.h"
#include "app/transport/trace_id.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_device_ids.h"
#include "tests/support/ordinary_notices.h"
#include "tests/support/scripted_envelope_service.h"

#include <gtest/gtest.h>

namespace {

QStringList queryClientTestKeysOf(const Json& j)
{
    QStringList keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.append(toQString(it.key()));
    return keys;
}

// The inner reply whose compact text is exactly n bytes.
Json replyOfSize(qsizetype n)
{
    const qsizetype frame = compactJson(Json { { "c", 0 }, { "m", "ok" }, { "d", { { "raw", "" } } } }).size();
    return Json { { "c", 0 }, { "m", "ok" }, { "d", { { "raw", std::string(size_t(n - frame), 'r') } } } };
}

class QueryClientTest : public VirtualTimeTest {
protected:
    QueryClientTest()
        : service(&clock())
    {
        devices.id = QStringLiteral("dev-1");
        QueryClient::Dependencies deps;
        deps.scope = &service.scope;
        deps.providerApiSelection = [] { return std::optional<Json>(); };
        deps.providerV3Contract = [] { return std::optional<Json>(); };
        deps.devices = &devices;
        deps.core = &service.core;
        deps.http = &service.http();
        deps.mutations = nullptr;
        deps.readSessionToken = [this]() -> QCoro::Task<std::optional<QString>> { co_return std::optional<QString>(token); };
        deps.loadAssetSnapshot = [this]() -> QCoro::Task<void> {
            ++snapshotWaits;
            co_await snapshot.future();
        };
        deps.siteCapabilities = [] { return Json { { "geosite_regex_v1", true } }; };
        client = std::make_unique<QueryClient>(deps);
        snapshot.complete();
    }
    Json query(const char* op, Json params = Json::object()) { return awaitVirtual(clock(), client->query(QString::fromUtf8(op), params)); }
    QString reason(const char* op)
    {
        try {
            query(op);
            return QString();
        } catch (const ProviderV3ContractIncompatibility& e) {
            return e.reasonCode();
        }
    }

    ScriptedEnvelopeService service;
    FakeDeviceIds devices;
    std::optional<QString> token = QStringLiteral("session-1");
    Completer<void> snapshot;
    int snapshotWaits = 0;
    std::unique_ptr<QueryClient> client;
};

TEST_F(QueryClientTest, AReadCarriesItsBodyInOrder)
{
    service.script(QStringLiteral("user.info"), EnvelopeAnswer::data(Json { { "u", { { "id", 1 } } } }));
    EXPECT_EQ(query("user.info")["u"]["id"], 1);
    const EnvelopeRequest& r = service.received.at(0);
    EXPECT_EQ(r.url, QStringLiteral("https://api.test/api/v3/client/query"));
    EXPECT_EQ(queryClientTestKeysOf(r.body),
        (QStringList { QStringLiteral("v"), QStringLiteral("a"), QStringLiteral("p"), QStringLiteral("s"), QStringLiteral("t"),
            QStringLiteral("trace_id") }));
    EXPECT_EQ(r.body["v"], 2);
    EXPECT_EQ(r.body["s"], "session-1");
    EXPECT_EQ(r.body["t"], clock().wallNowMs() / 1000);
    EXPECT_TRUE(toQString(r.body["trace_id"].get<std::string>()).startsWith(QStringLiteral("user-info-")));
    EXPECT_EQ(service.core.validatedOperations, QStringList { QStringLiteral("user.info") });
}

TEST_F(QueryClientTest, RuleReadsWaitForTheGeoSnapshotAndCarryItsCapabilities)
{
    query("user.list_rule_entries");
    EXPECT_EQ(queryClientTestKeysOf(service.received.at(0).body).mid(0, 5),
        (QStringList { QStringLiteral("v"), QStringLiteral("a"), QStringLiteral("p"), QStringLiteral("geo_caps"), QStringLiteral("s") }));
    EXPECT_EQ(service.received.at(0).body["geo_caps"]["geosite_regex_v1"], true);
    snapshot = Completer<void>();
    Future<Json> pending = toFuture(client->query(QStringLiteral("user.routing_rules")));
    advance(std::chrono::seconds(1));
    EXPECT_FALSE(pending.isReady());
    EXPECT_EQ(service.received.size(), 1u);
    snapshot.complete();
    ASSERT_TRUE(runUntilReady(clock(), pending));
    EXPECT_EQ(service.received.size(), 2u);
    EXPECT_EQ(snapshotWaits, 2);
    EXPECT_FALSE(service.of(QStringLiteral("user.info")).size());
}

TEST_F(QueryClientTest, TheDataObjectOrAnEmptyOne)
{
    service.script(QStringLiteral("notice.list"), EnvelopeAnswer { 200, Json { { "c", 0 }, { "m", "ok" }, { "d", nullptr } }, {}, {} });
    EXPECT_EQ(query("notice.list"), Json::object());
    service.script(QStringLiteral("notice.list"), EnvelopeAnswer { 200, Json { { "c", 0 }, { "m", "ok" } }, {}, {} });
    EXPECT_EQ(query("notice.list"), Json::object());
    service.script(QStringLiteral("notice.list"), EnvelopeAnswer { 200, Json { { "c", 0 }, { "m", "ok" }, { "d", { 1, 2 } } }, {}, {} });
    EXPECT_THROW(query("notice.list"), ApiFormatError);
}

TEST_F(QueryClientTest, AnOperationOutsideBothTablesIsRefusedBeforeSending)
{
    EXPECT_EQ(reason("auth.login"), QStringLiteral("client_v3_action_unsupported"));
    EXPECT_EQ(reason("mirel.entry_probe_report"), QStringLiteral("client_v3_action_unsupported"));
    devices.id.reset();
    EXPECT_EQ(reason("user.info"), QStringLiteral("provider_v3_selection_scope_mismatch"));
    EXPECT_TRUE(service.received.empty());
}

TEST_F(QueryClientTest, RepliesAreBoundedPerOperation)
{
    const std::pair<const char*, qsizetype> limits[] = { { "user.sub", 4194304 }, { "cs.history", 4194304 }, { "notice.list", 1048576 },
        { "order.list", 1048576 }, { "plan.list", 1048576 }, { "device.list", 1048576 }, { "user.info", 65536 } };
    for (const auto& [op, limit] : limits) {
        service.script(QString::fromUtf8(op), EnvelopeAnswer { 200, replyOfSize(limit), {}, {} });
        EXPECT_NO_THROW(query(op)) << op;
        service.script(QString::fromUtf8(op), EnvelopeAnswer { 200, replyOfSize(limit + 1), {}, {} });
        EXPECT_EQ(reason(op), QStringLiteral("provider_v3_response_too_large")) << op;
    }
}

TEST_F(QueryClientTest, AChatBacklogAndANoticeListOver64KiBComeThrough)
{
    Json messages = Json::array();
    for (int seq = 1; seq <= 600; ++seq)
        messages.push_back({ { "seq", seq }, { "role", "agent" }, { "content_type", "text" },
            { "text", "Please try another node and tell us what you see. " + std::to_string(seq) },
            { "created_at", "2026-12-01T10:00:00Z" } });
    const Json notices = ordinaryNotices(150);
    const Json history { { "messages", messages }, { "status", "agent" } };
    const Json list { { "items", notices } };
    ASSERT_GT(compactJson(history).size(), 65536);
    ASSERT_GT(compactJson(list).size(), 65536);
    service.script(QStringLiteral("cs.history"), EnvelopeAnswer::data(history));
    service.script(QStringLiteral("notice.list"), EnvelopeAnswer::data(list));
    EXPECT_EQ(query("cs.history", Json { { "session_uuid", "sess-1" }, { "since", 0 } })["messages"].size(), 600u);
    EXPECT_EQ(query("notice.list")["items"].size(), 150u);
}

// A reply whose length as it came already holds more than the limit is refused before it is
// decoded: 6 MiB that are not even JSON read as too large, not as unreadable.
TEST_F(QueryClientTest, AReplyTooLargeAsItCameIsRefusedBeforeItIsDecoded)
{
    service.script(QStringLiteral("user.sub"), EnvelopeAnswer { 200, std::nullopt, QString(6 << 20, QLatin1Char('x')), {} });
    const qsizetype asked = service.core.validatedOperations.size();
    EXPECT_EQ(reason("user.sub"), QStringLiteral("provider_v3_response_too_large"));
    EXPECT_EQ(service.core.validatedOperations.size(), asked);
}

TEST_F(QueryClientTest, ALogoutWhileTheReplyTravelsDropsIt)
{
    service.script(QStringLiteral("user.info"), { [this](const EnvelopeRequest&) {
        service.sessions.invalidate();
        return EnvelopeAnswer::data();
    } });
    EXPECT_THROW(query("user.info"), RequestScopeChanged);
}

TEST_F(QueryClientTest, ANon200ReplyEndsWithTheValidatorsReason)
{
    service.script(QStringLiteral("user.info"), EnvelopeAnswer { 503, {}, QStringLiteral("busy"), {} });
    try {
        query("user.info");
        ADD_FAILURE();
    } catch (const ProviderV3ContractIncompatibility& e) {
        EXPECT_EQ(e.reasonCode(), QStringLiteral("provider_v3_http_status_503"));
        EXPECT_TRUE(traceIdOf(e).value_or(QString()).startsWith(QStringLiteral("user-info-")));
    }
    service.core.exports.clear();
    EXPECT_EQ(reason("user.info"), QStringLiteral("provider_v3_response_validator_unavailable"));
}

TEST(QueryOperationsTables, LimitsAndSets)
{
    const std::pair<const char*, qint64> limits[] = { { "user.bundle_runtime_fetch", 5242880 }, { "entry.pool", 262144 },
        { "entry.pool.page", 262144 }, { "user.sub", 4194304 }, { "user.routing_rules", 4194304 }, { "user.update_rule_entries", 4194304 },
        { "cs.history", 4194304 }, { "notice.list", 1048576 }, { "order.list", 1048576 }, { "plan.list", 1048576 },
        { "device.list", 1048576 }, { "user.info", 65536 }, { "pay.methods", 65536 }, { "order.detail", 65536 } };
    for (const auto& [op, limit] : limits)
        EXPECT_EQ(QueryOperations::maxResponseBytesForOp(QString::fromUtf8(op)), limit) << op;
    EXPECT_EQ(QueryOperations::v3ReadSet().size(), 22);
    EXPECT_EQ(QueryOperations::ruleOperationSet().size(), 13);
    EXPECT_TRUE(QueryOperations::isRoutingRulesOp(QStringLiteral("user.list_rule_entries")));
    EXPECT_TRUE(QueryOperations::isRoutingRulesOp(QStringLiteral("user.routing_rules")));
    EXPECT_FALSE(QueryOperations::isRoutingRulesOp(QStringLiteral("user.info")));
    EXPECT_FALSE(QueryOperations::isRoutingRulesOp(QStringLiteral("cs.rule_x")));
}

} // namespace
