/*
 * Runs the airport service against scripted HTTP answers, a fake store and a fake device id, all
 * on a virtual clock, so timeouts and retry delays can be checked exactly. A test queues answers,
 * starts a load or a refresh, then looks at the result together with the service's published
 * state, the requests made and the cache record. The scripted answers are used up in order, so a
 * test has to queue them in the order the service asks: the bootstrap document first, then the
 * contract.
 */
#include "app/api/airport_service.h"
#include "tests/api/bootstrap_test_support.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_device_ids.h"
#include "tests/support/fake_secure_storage.h"

#include <gtest/gtest.h>

namespace {

const QString kAirportServiceTestTenant = QStringLiteral("AIRPORT_T");
const Json kContract = Json { { "schema", "client-contract@1" }, { "core_abi_version", 2 } };

class AirportServiceTest : public VirtualTimeTest {
protected:
    AirportServiceTest() { make(); }

    // Builds a fresh service on the same fakes, so the storage, the recorded requests and the
    // counters carry over from the one before. If the constructor throws, as for an unknown mode,
    // the earlier service stays in place.
    void make(QString mode = QStringLiteral("v3-required"))
    {
        AirportService::Dependencies deps;
        deps.airportId = kAirportServiceTestTenant;
        deps.transportMode = mode;
        deps.newBootstrapClient
            = [this] { return std::make_unique<V3BootstrapClient>(QStringList { QStringLiteral("https://a.test") }, clients.factory()); };
        deps.storage = &storage;
        deps.devices = &devices;
        // Stands in for the negotiation: no contract is an error, a contract without a device id
        // gives use_v2, and a contract with one gives use_v3. The device is noted before the
        // contract is checked, so calls that fail are recorded too.
        deps.resolveSelection = [this](std::optional<Json> contract, QString tenant, QString device) -> QCoro::Task<Json> {
            selections.append(device);
            if (!contract)
                throw std::runtime_error("no contract");
            co_return Json { { "decision", device.isEmpty() ? "use_v2" : "use_v3" },
                { "reason_code", device.isEmpty() ? "provider_v3_installation_identity_unknown" : "provider_v3_contract_accepted" },
                { "_client_airport_id", tenant.toStdString() } };
        };
        deps.traceMark = [this](const QString& phase, const QString& detail) { marks.append(phase + QStringLiteral(" ") + detail); };
        service = std::make_unique<AirportService>(deps);
        // The service is also the context object, so the connection ends with it and a replaced
        // service no longer counts.
        QObject::connect(service.get(), &AirportService::configChanged, service.get(), [this](const AirportConfig&) { ++applied; });
    }

    ClientBootstrapResult load() { return awaitVirtual(clock(), service->runV3Bootstrap(false)); }
    ClientBootstrapResult refresh() { return awaitVirtual(clock(), service->runV3Bootstrap(true)); }

    // Queues the two answers of one successful bootstrap. The contract comes wrapped in code and
    // data; without one its request gets a 404, which leaves the bootstrap itself successful.
    void answerLive(bool withContract = true)
    {
        clients.answers.push_back(ScriptedAnswer::json(bootstrapDocument("AIRPORT_T")));
        if (withContract)
            clients.answers.push_back(ScriptedAnswer::json(Json { { "code", 0 }, { "data", kContract } }));
        else
            clients.answers.push_back(ScriptedAnswer::withStatus(404));
    }
    // An answer that never comes, which the service sees as a timeout.
    static ScriptedAnswer slow()
    {
        ScriptedAnswer a;
        a.hang = true;
        return a;
    }
    void cacheRecord(Json record) { storage.putJson(QStringLiteral("v3_bootstrap_cache"), record); }
    // A record the service accepts: version 1, this tenant in both the record and its config, and
    // an origin the client knows. Tests of refused records change one of these at a time.
    static Json validRecord()
    {
        AirportConfig c;
        c.airportId = kAirportServiceTestTenant;
        c.airportName = QStringLiteral("Cached");
        return Json { { "version", 1 }, { "airport_id", "AIRPORT_T" }, { "trusted_origin", "https://a.test" }, { "config", c.toJson() } };
    }

    ScriptedClients clients;
    FakeSecureStorage storage;
    FakeDeviceIds devices;
    QStringList selections;
    QStringList marks;
    // Declared after the fakes it points to, so it is destroyed before them.
    std::unique_ptr<AirportService> service;
    int applied = 0;
};

TEST_F(AirportServiceTest, ALiveBootstrapIsCachedAndItsContractPublished)
{
    devices.id = QStringLiteral("dev-1");
    answerLive();
    EXPECT_TRUE(load().ok);
    EXPECT_EQ(service->trustedOrigin(), QStringLiteral("https://a.test"));
    EXPECT_EQ(service->bootstrapGeneration(), 1);
    EXPECT_FALSE(service->servedFromCache());
    EXPECT_EQ(applied, 1);
    ASSERT_TRUE(service->config().has_value());
    // The published contract is the content of data alone, without its wrapper.
    EXPECT_EQ(service->config()->providerV3Contract, kContract);
    EXPECT_EQ(service->config()->providerApiSelection->value("decision", ""), "use_v3");
    EXPECT_EQ(selections, QStringList { QStringLiteral("dev-1") });
    const Json record = storage.storedJson(QStringLiteral("v3_bootstrap_cache")).value_or(Json());
    EXPECT_EQ(record["version"], 1);
    EXPECT_EQ(record["airport_id"], "AIRPORT_T");
    EXPECT_EQ(record["trusted_origin"], "https://a.test");
    // The contract is taken out of the config before it is cached, so a record never carries one.
    EXPECT_FALSE(record["config"].contains("provider_v3_contract"));
    EXPECT_EQ(clients.requests.at(1), QStringLiteral("https://a.test/api/v3/client/contract AIRPORT_T"));
}

TEST_F(AirportServiceTest, WithoutAContractMutationsStayUnnegotiated)
{
    answerLive(false);
    EXPECT_TRUE(load().ok);
    EXPECT_FALSE(service->config()->providerV3Contract.has_value());
    EXPECT_FALSE(service->config()->providerApiSelection.has_value());
}

TEST_F(AirportServiceTest, AColdStartThatTimesOutTakesTheCachedBootstrapAtOnce)
{
    cacheRecord(validRecord());
    clients.answers = { slow() };
    const ClientBootstrapResult r = load();
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(service->servedFromCache());
    EXPECT_EQ(service->lastFailureKind(), ClientBootstrapErrorKind::timeout);
    EXPECT_EQ(service->config()->airportName, QStringLiteral("Cached"));
    EXPECT_EQ(service->trustedOrigin(), QStringLiteral("https://a.test"));
    // One request shows that a usable record ends the start after the first timeout, with no
    // retries and no delay.
    EXPECT_EQ(clients.requests.size(), 1);
    // A later live success moves to live.
    answerLive();
    EXPECT_TRUE(refresh().ok);
    EXPECT_FALSE(service->servedFromCache());
    EXPECT_FALSE(service->lastFailureKind().has_value());
    // The cached start counts as the first generation and the live refresh as the second.
    EXPECT_EQ(service->bootstrapGeneration(), 2);
}

TEST_F(AirportServiceTest, AColdStartRetriesAfter2sAnd5s)
{
    clients.answers = { ScriptedAnswer::withStatus(503), ScriptedAnswer::withStatus(503), ScriptedAnswer::withStatus(503) };
    const Duration started = clock().monotonicNow();
    const ClientBootstrapResult r = load();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failure, ClientBootstrapFailure::networkError);
    EXPECT_EQ(clients.requests.size(), 3);
    // Three tries with waits of 2 s and 5 s between them make exactly 7 s on the virtual clock;
    // after the last failure there is no further wait. With no cached record there is nothing to
    // fall back on.
    EXPECT_EQ(clock().monotonicNow() - started, std::chrono::seconds(7));
    EXPECT_EQ(service->lastFailureKind(), ClientBootstrapErrorKind::unavailable);
}

TEST_F(AirportServiceTest, ASchemaFailureIsNotRetried)
{
    Json bad = bootstrapDocument();
    bad["schema"] = "other";
    clients.answers = { ScriptedAnswer::json(bad) };
    const ClientBootstrapResult r = load();
    EXPECT_EQ(r.failure, ClientBootstrapFailure::fetchFailed);
    // Asking again would bring the same document, so a wrong schema ends the load at the first
    // answer, unlike the 503 above.
    EXPECT_EQ(clients.requests.size(), 1);
}

TEST_F(AirportServiceTest, AnUnknownTenantOnRefreshDropsTheConfigAndItsCache)
{
    answerLive();
    ASSERT_TRUE(load().ok);
    // For the bootstrap document a 404 means that the tenant does not exist, whereas for the
    // contract it only means that there is none. So the config, the origin and the stored record
    // all have to go, while the generation stays at 1 because nothing new was applied.
    clients.answers = { ScriptedAnswer::withStatus(404) };
    const ClientBootstrapResult r = refresh();
    EXPECT_EQ(r.failure, ClientBootstrapFailure::invalidAirportId);
    EXPECT_FALSE(service->config().has_value());
    EXPECT_FALSE(service->loaded());
    EXPECT_FALSE(service->trustedOrigin().has_value());
    EXPECT_FALSE(storage.contains(QStringLiteral("v3_bootstrap_cache")));
    EXPECT_EQ(service->bootstrapGeneration(), 1);
}

TEST_F(AirportServiceTest, ANetworkFailureOnRefreshKeepsAMatchingConfig)
{
    answerLive();
    ASSERT_TRUE(load().ok);
    clients.answers = { slow() };
    // A timeout says nothing about the tenant, so the refresh reports its failure but the origin
    // from the first load stays in use.
    EXPECT_EQ(refresh().failure, ClientBootstrapFailure::networkError);
    EXPECT_EQ(service->trustedOrigin(), QStringLiteral("https://a.test"));
    EXPECT_EQ(service->lastFailureKind(), ClientBootstrapErrorKind::timeout);
}

TEST_F(AirportServiceTest, OnlyTheLaterOfTwoOverlappingRefreshesApplies)
{
    answerLive();
    ASSERT_TRUE(load().ok);
    // The gate holds back the first refresh's document until the second refresh has finished,
    // which forces the older answer to arrive last.
    auto gate = std::make_shared<Completer<void>>();
    ScriptedAnswer held = ScriptedAnswer::json(bootstrapDocument("AIRPORT_T"));
    held.gate = gate;
    clients.answers = { held };
    Future<ClientBootstrapResult> first = toFuture(service->runV3Bootstrap(true));
    answerLive();
    Future<ClientBootstrapResult> second = toFuture(service->runV3Bootstrap(true));
    ASSERT_TRUE(runUntilReady(clock(), second));
    EXPECT_TRUE(second.result().ok);
    gate->complete();
    ASSERT_TRUE(runUntilReady(clock(), first));
    // The late answer is valid in itself but has been overtaken, so it is reported as failed and
    // not applied: both counters stay at 2, one for the load and one for the second refresh.
    EXPECT_FALSE(first.result().ok);
    EXPECT_EQ(first.result().failure, ClientBootstrapFailure::fetchFailed);
    EXPECT_EQ(service->bootstrapGeneration(), 2);
    EXPECT_EQ(applied, 2);
}

TEST_F(AirportServiceTest, CacheRecordsOfAnotherShapeAreIgnored)
{
    const std::pair<const char*, std::function<void(Json&)>> cases[] = {
        { "version 2", [](Json& r) { r["version"] = 2; } },
        { "other tenant", [](Json& r) { r["airport_id"] = "AIRPORT_U"; } },
        { "origin outside the list", [](Json& r) { r["trusted_origin"] = "https://evil.test"; } },
        { "config of another tenant", [](Json& r) { r["config"]["airport_id"] = "AIRPORT_U"; } },
        { "config not an object", [](Json& r) { r["config"] = "x"; } },
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        // Each case needs a service that has loaded nothing yet.
        make();
        Json record = validRecord();
        change(record);
        cacheRecord(record);
        // A refused record leaves no fallback, so there are enough hanging answers for all three
        // tries of a cold start.
        clients.answers = { slow(), slow(), slow() };
        EXPECT_FALSE(load().ok);
        EXPECT_FALSE(service->config().has_value());
    }
}

TEST_F(AirportServiceTest, ConcurrentLoadsShareOneBootstrap)
{
    auto gate = std::make_shared<Completer<void>>();
    answerLive();
    // Holding the first answer keeps the bootstrap running while the second caller arrives.
    clients.answers.front().gate = gate;
    Future<ClientBootstrapResult> a = service->ensureLoaded();
    Future<ClientBootstrapResult> b = service->ensureLoaded();
    EXPECT_TRUE(a.sameAs(b));
    gate->complete();
    ASSERT_TRUE(runUntilReady(clock(), a));
    EXPECT_TRUE(a.result().ok);
    // Two requests are one bootstrap document and one contract; two separate loads would have
    // asked for more.
    EXPECT_EQ(clients.requests.size(), 2);
    // Once it ended the next call starts anew.
    EXPECT_FALSE(service->ensureLoaded().sameAs(a));
}

TEST_F(AirportServiceTest, WithoutATransportModeThereIsNoService)
{
    try {
        make(QStringLiteral("v4"));
        // Reached only if the constructor accepts the mode, which has to fail the test.
        ADD_FAILURE();
    } catch (const AirportBootstrapUnsupportedException& e) {
        EXPECT_EQ(e.failure(), ClientBootstrapFailure::transportModeInvalid);
        EXPECT_EQ(e.detail(), QStringLiteral("transport_mode"));
        EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("AirportBootstrapUnsupportedException(transport_mode)"));
    }
}

TEST_F(AirportServiceTest, TheSelectionIsRedoneOnceTheDeviceIsKnown)
{
    answerLive();
    ASSERT_TRUE(load().ok);
    // No device id has been set, so the first selection is made without one and falls to use_v2.
    EXPECT_EQ(service->config()->providerApiSelection->value("decision", ""), "use_v2");
    awaitVirtual(clock(), service->reselectProviderApi(QStringLiteral("dev-9")));
    EXPECT_EQ(service->config()->providerApiSelection->value("decision", ""), "use_v3");
    EXPECT_EQ(marks,
        QStringList { QStringLiteral("security.provider_v3_reselect.ready provider_api=use_v3 reason=provider_v3_contract_accepted") });
    // Nothing more to do once it is use_v3.
    awaitVirtual(clock(), service->reselectProviderApi(QStringLiteral("dev-9")));
    // The count stays at 1: the second call finds use_v3 already chosen and leaves no further
    // mark.
    EXPECT_EQ(marks.size(), 1);
}

} // namespace
