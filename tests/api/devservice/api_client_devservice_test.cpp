/*
 * Drives the client's API stack end to end against a running service double: facade, query client
 * and mutation executor go through the encrypted envelope to the tether client and its sockets.
 * Each test gets a freshly built stack over fakes that hold a session the service has just opened.
 * Tests steer the service through its control routes, make a client call, then compare the
 * client's result with the service's own log, counters and lists. Most mark the fake core
 * initialised and run the bootstrap first, because origins and the provider selection come from
 * the fetched configuration. Three tests use the process-wide services instead.
 */
#include "app/api/airport_service.h"
#include "app/api/api_errors.h"
#include "app/api/client_mutation_executor.h"
#include "app/api/client_mutation_journal.h"
#include "app/api/middleware_manager.h"
#include "app/api/provider_api_selection.h"
#include "app/api/query_client.h"
#include "app/api/request_scope.h"
#include "app/api/rule_subscription_exception.h"
#include "app/api/secure_storage_access.h"
#include "app/api/tarn_v2_api.h"
#include "app/identity/device_id_store.h"
#include "app/identity/device_manager.h"
#include "app/identity/key_manager.h"
#include "app/identity/tarn_device_queries.h"
#include "app/platform/json_preferences_store.h"
#include "app/platform/preferences_location.h"
#include "app/startup/security_initializer.h"
#include "app/startup/startup_prerequisites.h"
#include "app/storage/secure/secure_storage_service.h"
#include "app/storage/settings_service.h"
#include "app/transport/api_transport_config_service.h"
#include "app/transport/api_transport_http_client.h"
#include "app/transport/developer_configuration.h"
#include "app/transport/encrypted_http.h"
#include "app/transport/encrypted_http_errors.h"
#include "app/transport/last_middleware_failure.h"
#include "app/transport/platform_http_client.h"
#include "app/transport/secure_socket_context_provider.h"
#include "app/transport/socket_connector.h"
#include "app/transport/tether_client.h"
#include "app/transport/tether_maybe_sent_exception.h"
#include "tests/support/await_task.h"
#include "tests/support/dev_service_suite.h"
#include "tests/support/fake_device_ids.h"
#include "tests/support/fake_device_state_store.h"
#include "tests/support/fake_key_manager.h"
#include "tests/support/fake_provider_core.h"
#include "tests/support/fake_secure_storage.h"
#include "tests/support/fake_session_cache.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

namespace {

// The bootstrap, the request scope and the journal reader share this identifier, and the tests
// over the process-wide services expect it too, so the developer configuration of the test run has
// to name the same tenant.
const QString kTenant = QStringLiteral("AIRPORT_3B71E9D04A62");

// One devservice for the suite, and for each test a client built the way the application
// builds it, over fakes of the neighbours that hold what the service double handed out.
class ApiClientDevserviceTest : public DevServiceSuite<::testing::Test, 11> {
protected:
    void SetUp() override
    {
        // The base comes first because everything below talks to the service. A fatal failure or a
        // skip inside the base only returns from the base, so this method has to ask before it
        // goes on.
        DevServiceSuite::SetUp();
        if (setUpStopped())
            return;
        // The service outlives the single test, so faults left armed by an earlier one would hit
        // this one, and its requests would be counted in this test's log.
        control(QStringLiteral("DELETE"), QStringLiteral("/control/faults"));
        control(QStringLiteral("DELETE"), QStringLiteral("/control/origins/fault"));
        control(QStringLiteral("DELETE"), QStringLiteral("/control/requests"));
        // The counter is static because gtest builds a new fixture object for each test. The first
        // test in a process gets dev-1, the second dev-2, so no test in this process inherits
        // another's device.
        device = QStringLiteral("dev-") + QString::number(++devices);
        session = service->openSession(device);
        // A fatal failure here ends the set-up, and gtest then does not run the test body, so no
        // test works with a half-filled session.
        ASSERT_TRUE(session.contains("aes_key")) << compactJsonStd(session);
        // The fakes receive the key, key identifier, token and owner of the session the service
        // just issued. They have to belong together, or the service could not open the envelope or
        // match it to the session.
        keys.key = service->sessionKey(session);
        keys.currentKeyId = toQString(session["key_id"].get<std::string>());
        keys.token = toQString(session["session_token"].get<std::string>());
        keys.owner = toQString(session["account_owner"].get<std::string>());
        storage.put(QStringLiteral("device_id"), device);
        deviceIds.id = device;
        // Runs last, so that whatever the constructors read from the fakes is already in place.
        build();
    }

    // Builds from the bottom up: connector, tether client, airport service, envelope, mutations,
    // queries, facade. The later objects receive raw pointers to earlier ones, and a get() taken
    // too early would pass null. Lambdas that capture this read the members when they are called,
    // so a test can still change the fakes and the candidate list afterwards.
    void build()
    {
        // The resolver returns the host itself as its sole address, so this step performs no name
        // lookup. The host is a by-value parameter and therefore lives in the coroutine's own
        // frame.
        connector = std::make_unique<SocketConnector>(
            [](QString host) -> QCoro::Task<QStringList> { co_return QStringList { host }; }, [this] { return roots.configuration(); });
        tether = std::make_unique<TetherClient>(connector.get());

        airport = std::make_unique<AirportService>(airportDependencies(storage));

        EncryptedHttp::Dependencies httpDeps;
        httpDeps.keys = &keys;
        httpDeps.storage = &storage;
        httpDeps.middleware = &middleware;
        httpDeps.core = &core;
        httpDeps.scope = &scope;
        httpDeps.post = [this](QString url, Json body, HttpHeaders headers, Duration timeout) {
            return tether->postJson(std::move(url), std::move(body), std::move(headers), timeout);
        };
        // Asked at call time, with the test's candidates taking precedence. An empty candidate
        // list falls back to the one trusted origin, and without a trusted origin the result is an
        // empty list. The failover tests fill the candidates after the bootstrap to decide which
        // origins are tried and in what order.
        httpDeps.requestBaseUrls = [this] {
            if (!candidates.isEmpty())
                return candidates;
            const std::optional<QString> origin = airport->trustedOrigin();
            return origin ? QStringList { *origin } : QStringList();
        };
        http = std::make_unique<EncryptedHttp>(httpDeps);

        ClientMutationExecutor::Dependencies mutationDeps;
        mutationDeps.scope = &scope;
        // Generation and origin are read through the airport service at each call rather than
        // copied, since both can change when a bootstrap runs after this point.
        mutationDeps.bootstrapGeneration = [this] { return airport->bootstrapGeneration(); };
        mutationDeps.hasTrustedOrigin = [this] { return airport->trustedOrigin().has_value(); };
        mutationDeps.storage = &storage;
        mutationDeps.keys = &keys;
        mutationDeps.readSessionToken = []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
        mutationDeps.http = http.get();
        mutationDeps.core = &core;
        mutationDeps.siteCapabilities = [] { return Json::object(); };
        mutations = std::make_unique<ClientMutationExecutor>(mutationDeps);

        QueryClient::Dependencies queryDeps;
        queryDeps.scope = &scope;
        // Before a bootstrap there is no configuration, and both this and the contract below then
        // come out as nullopt instead of dereferencing an empty optional.
        queryDeps.providerApiSelection = [this] { return airport->config() ? airport->config()->providerApiSelection : std::nullopt; };
        queryDeps.providerV3Contract = [this] { return airport->config() ? airport->config()->providerV3Contract : std::nullopt; };
        queryDeps.devices = &deviceIds;
        queryDeps.core = &core;
        queryDeps.http = http.get();
        queryDeps.mutations = mutations.get();
        // Reads the token from the key fake at call time. The executor's own reader above yields
        // none, so the session token reaches the query client from here.
        queryDeps.readSessionToken = [this]() -> QCoro::Task<std::optional<QString>> { co_return std::optional<QString>(keys.token); };
        queryDeps.loadAssetSnapshot = []() -> QCoro::Task<void> { co_return; };
        queryDeps.siteCapabilities = [] { return Json::object(); };
        query = std::make_unique<QueryClient>(queryDeps);

        TarnV2Api::Dependencies apiDeps;
        apiDeps.query = query.get();
        apiDeps.sessions = &sessions;
        apiDeps.markSessionValidated = [](qint64) {};
        apiDeps.recheckEntryPool = [] {};
        api = std::make_unique<TarnV2Api>(apiDeps);
    }

    // The tenant's configuration over the service double's origins, kept in storage.
    AirportService::Dependencies airportDependencies(SecureStorageAccess& kept)
    {
        // Takes the store as a parameter so that a test can build a second airport service over
        // another store while everything else stays the same.
        AirportService::Dependencies deps;
        deps.airportId = kTenant;
        deps.transportMode = QStringLiteral("v3-required");
        // The order matters to the tests: index 0 is the origin the control routes call api, index
        // 1 is middleware-1 and index 2 is middleware-2. The factory below captures the list by
        // value, so it does not refer to this local after the return.
        const QStringList origins = service->origins();
        deps.newBootstrapClient
            = [origins] { return std::make_unique<V3BootstrapClient>(origins, [] { return std::make_shared<PlatformHttpClient>(); }); };
        deps.storage = &kept;
        deps.devices = &deviceIds;
        // The selection is resolved through the fixture's fake core, which is why tests set its
        // initialized flag before they run the bootstrap.
        deps.resolveSelection = [this](std::optional<Json> contract, QString tenant, QString dev) {
            return ProviderApiSelection::resolve(core, std::move(contract), std::move(tenant), std::move(dev));
        };
        deps.traceMark = [](const QString&, const QString&) {};
        return deps;
    }

    static Json control(const QString& method, const QString& path, const Json& body = Json::object())
    {
        return service->control(method, path, body);
    }
    // Has to run before requests that rely on the trusted origin, because requestBaseUrls yields
    // an empty list until the airport service has one.
    void bootstrap() { ASSERT_TRUE(awaitTaskReal(airport->runV3Bootstrap(false)).ok); }
    // Both overloads wait with the same limit, one for coroutine tasks and one for futures. The
    // task is moved in, so each can be run once.
    template <typename T> T run(QCoro::Task<T> task) { return awaitTaskReal(std::move(task), 40000); }
    template <typename T> T run(Future<T> f) { return awaitFuture(f, 40000); }

    // Requests of the log that went to the route, with their decrypted bodies.
    static std::vector<Json> logged(const char* route)
    {
        // Entries without a route compare as the empty string and drop out. Matches keep the log's
        // order, which the order test relies on when it compares the first and second attempt.
        std::vector<Json> out;
        for (const Json& entry : service->requests())
            if (entry.value("route", std::string()) == route)
                out.push_back(entry);
        return out;
    }
    QMap<QString, PendingClientMutation> journal()
    {
        // Opens a journal of its own over the same storage, tenant and device, so it shows what
        // the executor has actually stored and not what it holds in memory.
        ClientMutationJournal j(storage, kTenant, device);
        return run(j.readAll());
    }
    // The failure of a task, or a note that there was none.
    template <typename T> std::exception_ptr failureOf(QCoro::Task<T> task)
    {
        // A null result means the task finished, so asserting the pointer is the check that the
        // call failed at all. The pointer keeps the exception alive after the handler ends, which
        // lets the caller rethrow it and look at its type.
        try {
            run(std::move(task));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    static int devices;

    // Member order is part of the design, since members are destroyed in reverse. The facade,
    // queries, mutations, envelope and airport service go first, then the fakes they point to,
    // then the tether client, the connector and at last these roots, which the connector's lambda
    // uses. The extra certificates from the developer environment are accepted next to the system
    // ones.
    SecureSocketContextProvider roots { &SecureSocketContextProvider::loadSystemRootCertificates,
        DeveloperConfiguration::fromEnvironment().extraCaCertificates() };
    std::unique_ptr<SocketConnector> connector;
    std::unique_ptr<TetherClient> tether;
    FakeKeyManager keys;
    FakeSecureStorage storage;
    FakeSessionCache sessions;
    FakeDeviceIds deviceIds;
    FakeProviderCore core;
    MiddlewareManager middleware;
    // Holds on to the session cache passed here, so the cache has to be declared above it.
    RequestScope scope { [] { return kTenant; }, sessions };
    QStringList candidates;
    std::unique_ptr<AirportService> airport;
    std::unique_ptr<EncryptedHttp> http;
    std::unique_ptr<ClientMutationExecutor> mutations;
    std::unique_ptr<QueryClient> query;
    std::unique_ptr<TarnV2Api> api;
    QString device;
    Json session;
};

int ApiClientDevserviceTest::devices = 0;

TEST_F(ApiClientDevserviceTest, TheBootstrapWalksPastAnUnavailableOriginAndPublishesTheContract)
{
    core.initialized = true;
    // Faults the first origin of the list, so the bootstrap can only succeed by going on to index
    // 1, which then has to become the trusted origin.
    control(QStringLiteral("POST"), QStringLiteral("/control/origins/fault"), Json { { "origin", "api" }, { "status", 503 } });
    bootstrap();
    EXPECT_EQ(airport->trustedOrigin(), service->origins().at(1));
    ASSERT_TRUE(airport->config().has_value());
    EXPECT_EQ(airport->config()->airportId, kTenant);
    EXPECT_EQ(airport->config()->branding.appName, QStringLiteral("Velmora"));
    EXPECT_EQ(airport->config()->providerApiSelection->value("decision", ""), "use_v3");
    // The size is pinned exactly, so a change to the contract's list of identity mutations needs a
    // matching change here.
    EXPECT_EQ((*airport->config()->providerApiSelection)["identity_mutations"].size(), 38u);
    const Json origins = control(QStringLiteral("GET"), QStringLiteral("/control/origins"));
    // These are lower bounds: the faulted origin was tried at least once, and the one that served
    // took at least two requests.
    EXPECT_GE(origins["requests"]["api"].get<int>(), 1);
    EXPECT_GE(origins["requests"]["middleware-1"].get<int>(), 2);
    // The bootstrap also leaves its result in storage, the entry from which a later start can be
    // served.
    EXPECT_TRUE(storage.storedJson(QStringLiteral("v3_bootstrap_cache")).has_value());
}

// The application's own start, over the process-wide services and the deployment values that
// a developer build takes from the developer configuration.
TEST_F(ApiClientDevserviceTest, TheApplicationsStartLoadsTheTenantConfigurationFromTheService)
{
    // Works on the process-wide instances and none of the fixture's fakes. The first origin is
    // expected as the trusted one because the set-up has cleared the origin faults.
    awaitFuture(SecurityInitializer::instance().start(), 60000);
    AirportService& airportService = AirportService::instance();
    EXPECT_TRUE(airportService.loaded());
    EXPECT_EQ(airportService.trustedOrigin(), service->origins().first());
    ASSERT_TRUE(airportService.config().has_value());
    EXPECT_EQ(airportService.config()->airportId, kTenant);
    // An exact count, so it depends on nothing else in this process having bootstrapped the shared
    // instance a second time.
    EXPECT_EQ(airportService.bootstrapGeneration(), 1);
}

// What that start fetched stays in the process's secure storage, in the preferences file of the
// test's own home, sealed; a later start with a store of its own over that file serves it while
// no origin of the service answers.
TEST_F(ApiClientDevserviceTest, TheNextStartServesTheBootstrapTheLastOneKeptInSecureStorage)
{
    // Awaited here as well so that the test does not depend on its neighbours: run alone, this
    // call does the start, and after the test above the work is already done.
    awaitFuture(SecurityInitializer::instance().start(), 60000);
    ASSERT_TRUE(AirportService::instance().loaded());
    const QString path = PreferencesLocation::path();
    // Both checks come before the file is opened, so the test stops rather than touch the
    // preferences of the person running it. The added slash matters: without it a home of
    // /tmp/home-1 would also accept a path under /tmp/home-10.
    ASSERT_TRUE(path.startsWith(QDir::homePath() + QLatin1Char('/'))) << path.toStdString();
    ASSERT_TRUE(QDir::homePath().contains(QStringLiteral("velmora-test-home-"))) << QDir::homePath().toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const std::optional<Json> document = parseJson(file.readAll());
    ASSERT_TRUE(document && document->is_object());
    // The preferences file prefixes the storage key, so the entry v3_bootstrap_cache is found
    // under secure_v3_bootstrap_cache.
    const Json stored = document->value("secure_v3_bootstrap_cache", Json());
    ASSERT_TRUE(stored.is_string()) << compactJsonStd(*document);
    const QString sealed = toQString(stored.get<std::string>());
    // The prefix alone would not show that the content is hidden, so the tenant identifier and a
    // field name of the cached document are also looked for in plain text.
    EXPECT_TRUE(sealed.startsWith(QStringLiteral("ENCv3:")));
    EXPECT_FALSE(sealed.contains(kTenant));
    EXPECT_FALSE(sealed.contains(QStringLiteral("trusted_origin")));

    // Armed only after the first start, which needed a live origin to fill the cache. With all
    // three origins answering 503, the stored copy is the one remaining source.
    for (const char* origin : { "api", "middleware-1", "middleware-2" })
        control(QStringLiteral("POST"), QStringLiteral("/control/origins/fault"), Json { { "origin", origin }, { "status", 503 } });
    SecureStorageService::Dependencies storeDeps;
    // Opens the file anew from its path, so the value served below has really been written to disk
    // and read back.
    storeDeps.preferences = [path] { return Future<std::shared_ptr<PreferencesStore>>::ready(JsonPreferencesStore::open(path)); };
    storeDeps.passphrase = &SettingsService::instance();
    // Declared before the access wrapper and the airport service that use it, so it is destroyed
    // after both.
    SecureStorageService nextStore(std::move(storeDeps));
    const std::unique_ptr<SecureStorageAccess> nextAccess = SecureStorageAccess::forwardingTo(nextStore);

    AirportService nextStart(airportDependencies(*nextAccess));
    const ClientBootstrapResult result = run(nextStart.runV3Bootstrap(false));
    // The run succeeds although the network attempt failed. The failure kind stays readable next
    // to the good result, so a caller can tell a cached start from a fresh one.
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(nextStart.servedFromCache());
    EXPECT_EQ(nextStart.lastFailureKind(), ClientBootstrapErrorKind::unavailable);
    // Comes from the cached document: the first start trusted this origin, which is itself
    // answering 503 at this moment.
    EXPECT_EQ(nextStart.trustedOrigin(), service->origins().first());
    ASSERT_TRUE(nextStart.config().has_value());
    EXPECT_EQ(nextStart.config()->airportId, kTenant);
    EXPECT_EQ(nextStart.config()->branding.appName, QStringLiteral("Velmora"));
    // Nothing of the store's own start-up work is still running when it goes.
    awaitFuture(nextStore.pendingWrite(), 20000);
}

// The same start (run once per process) loaded the device identifier and registered this
// installation's session key with the service.
TEST_F(ApiClientDevserviceTest, TheApplicationsStartRegistersTheSessionKeyOfThisDevice)
{
    awaitFuture(StartupPrerequisites::start(), 60000);
    const Future<void> storeReady = toFuture(SecureStorageAccess::production().ready());
    // Waits for the store without unwrapping the future, so that an error can be inspected and
    // turned into a skip instead of failing the test on a machine whose store is locked.
    ASSERT_TRUE(waitUntilReady(storeReady, 60000));
    if (storeReady.hasError())
        GTEST_SKIP() << "this machine's identity locks secure storage: " << describeException(storeReady.error()).toStdString();
    awaitFuture(SecurityInitializer::instance().start(), 60000);
    const std::optional<QString> startDevice = DeviceIdStore::instance().current();
    ASSERT_TRUE(startDevice.has_value());
    ASSERT_TRUE(KeyManager::instance().keyInfo().has_value());
    // The service issued that key to that device.
    const std::string issued = compactJsonStd(control(QStringLiteral("GET"), QStringLiteral("/control/keys")));
    // Searches the whole list as text, so the check does not depend on the shape of its entries.
    // The list goes into the failure message for the same reason.
    EXPECT_NE(issued.find(KeyManager::instance().keyInfo()->keyId.toStdString()), std::string::npos) << issued;
    EXPECT_NE(issued.find(startDevice->toStdString()), std::string::npos) << issued;
}

// A finished task (not a capturing coroutine lambda, which g++ 12 miscompiles).
QCoro::Task<QString> textTask(QString text)
{
    // The text is a by-value parameter and so lives in the coroutine frame, however soon the
    // caller's copy goes away.
    co_return text;
}

// The device manager's registration and heartbeat over the facade and the envelope.
TEST_F(ApiClientDevserviceTest, TheDeviceManagerRegistersListsAndRemovesThisDevice)
{
    core.initialized = true;
    bootstrap();
    TarnDeviceQueries queries(*api, *query);
    FakeDeviceStateStore state;
    DeviceManager::Dependencies deps;
    deps.queries = &queries;
    deps.store = &state;
    deps.clock = &Clock::instance();
    // The lambda keeps its own copy of the identifier and hands a further copy to each task.
    deps.deviceId = [id = device] { return textTask(id); };
    deps.fingerprint = []() -> QCoro::Task<DeviceFingerprintData> { co_return DeviceFingerprintData {}; };
    deps.networkFacts = []() -> QCoro::Task<NetworkFacts> { co_return NetworkFacts {}; };
    deps.hostName = [] { return QStringLiteral("host-1"); };
    deps.productName = [] { return QStringLiteral("Debian GNU/Linux 12"); };
    deps.computerName = []() -> QCoro::Task<QString> { co_return QStringLiteral("host-1.example"); };
    deps.recordSubscriptionVersion = [](const std::optional<QString>&) {};
    // A constant zero takes chance out of whatever the manager derives from the random source.
    deps.random = [](quint64) -> quint64 { return 0; };
    DeviceManager manager(deps);
    const QString owner = toQString(session["account_owner"].get<std::string>());
    const DeviceRegisterResult result = run(manager.registerDevice(owner));
    EXPECT_TRUE(result.success) << result.message.value_or(QString()).toStdString();
    EXPECT_TRUE(manager.isRegistered());
    const Json devicesNow = control(QStringLiteral("GET"), QStringLiteral("/control/devices"));
    // Device and owner must match within one entry, because the list can also hold devices that
    // other tests registered with the same service.
    bool found = false;
    for (const Json& d : devicesNow)
        found = found
            || (d.value("device_id", std::string()) == device.toStdString() && d.value("user_id", std::string()) == owner.toStdString());
    EXPECT_TRUE(found) << compactJsonStd(devicesNow);
    const HeartbeatResult beat = run(manager.sendHeartbeat());
    EXPECT_TRUE(beat.isValid);
    EXPECT_FALSE(beat.kicked);
    manager.stopHeartbeat();
    EXPECT_TRUE(run(manager.alreadyRegistered(device)));

    // The list marks this device as the current one; removing it ends its registration here.
    const DeviceListResult list = run(manager.deviceList());
    ASSERT_TRUE(list.success) << list.error.value_or(QString()).toStdString();
    ASSERT_EQ(list.devices.size(), 1);
    EXPECT_EQ(list.devices[0].deviceId, device);
    EXPECT_TRUE(list.devices[0].isCurrent);
    EXPECT_TRUE(state.values.contains(QStringLiteral("device_registered_at")));
    // The removal is checked in three places: the manager's own state, the stored registration
    // time, and the service's list, which must be exactly one entry shorter.
    const DeviceRemoveResult removed = run(manager.removeDevice(device));
    EXPECT_TRUE(removed.success) << removed.message.value_or(QString()).toStdString();
    EXPECT_FALSE(manager.isRegistered());
    EXPECT_FALSE(state.values.contains(QStringLiteral("device_registered_at")));
    EXPECT_EQ(control(QStringLiteral("GET"), QStringLiteral("/control/devices")).size(), devicesNow.size() - 1);
    // The second removal does reach the service, which refuses it in a proper reply. The result
    // therefore carries the service's text and is not marked as a transport diagnostic.
    const DeviceRemoveResult again = run(manager.removeDevice(device));
    EXPECT_FALSE(again.success);
    EXPECT_EQ(again.message, QStringLiteral("设备不存在")) << "the service's message of a device it does not know";
    EXPECT_EQ(again.problem, EncryptedHttpProblem::serviceStated);
    EXPECT_FALSE(again.transportDiagnostic);

    // Failures the client describes itself reach the result as such, for the page to word.
    control(QStringLiteral("POST"), QStringLiteral("/control/faults"),
        Json { { "route", "/api/v3/client/query" }, { "operation", "device.remove" }, { "tamper_signature", true }, { "count", 1 } });
    // The device is already gone, so an intact reply would again carry the service's own message.
    // Getting the signature problem instead shows that a reply is verified before its content is
    // used.
    const DeviceRemoveResult tampered = run(manager.removeDevice(device));
    EXPECT_FALSE(tampered.success);
    EXPECT_EQ(tampered.problem, EncryptedHttpProblem::replySignatureInvalid);
    control(QStringLiteral("DELETE"), QStringLiteral("/control/faults"));
    // This fault names no operation, so it matches any request to the route, and the count of 1
    // limits it to the removal that follows.
    control(QStringLiteral("POST"), QStringLiteral("/control/faults"),
        Json { { "route", "/api/v3/client/query" }, { "status", 418 }, { "count", 1 } });
    const DeviceRemoveResult status = run(manager.removeDevice(device));
    EXPECT_FALSE(status.success);
    EXPECT_TRUE(status.transportDiagnostic) << status.message.value_or(QString()).toStdString();
    control(QStringLiteral("DELETE"), QStringLiteral("/control/faults"));
}

TEST_F(ApiClientDevserviceTest, TheFacadeReadsTheAccountThroughTheEnvelope)
{
    core.initialized = true;
    bootstrap();
    const Json user = run(api->userInfoCached());
    EXPECT_EQ(toQString(user.value("id", std::string())), toQString(session["account_owner"].get<std::string>()));
    // The read also fills the session cache, with the same document that was returned.
    EXPECT_EQ(sessions.userInfo, user);
    const Json sub = run(api->userSub());
    // The field holds the links as one Base64 text, so it has to be decoded before schemes can be
    // looked for.
    const QByteArray links = QByteArray::fromBase64(QByteArray::fromStdString(sub.value("raw", std::string())));
    EXPECT_TRUE(links.startsWith("ss://")) << links.toStdString();
    EXPECT_TRUE(links.contains("trojan://"));
    const Json orders = run(api->listOrders());
    // A lower bound, since other tests place orders with the same service.
    ASSERT_GE(orders.size(), 1u);
    EXPECT_EQ(orders[0]["status"], 3);
    const Json rules = run(api->listRuleSubscriptions());
    EXPECT_EQ(rules["quota_subscriptions"], 5);
    EXPECT_EQ(rules["default_groups"].size(), 3u) << "the airport's direct, block and proxy groups";
    ASSERT_EQ(rules["subscriptions"].size(), 1u);
    EXPECT_EQ(rules["subscriptions"][0]["id"], "sub_seed_streaming");
    EXPECT_TRUE(run(api->inviteInfo()).contains("code"));
    // Every read went to the trusted origin's query route, sealed, with the session.
    const auto reads = logged("/api/v3/client/query");
    // One request for each of the five facade calls above: user, subscription, orders, rule
    // subscriptions and invite.
    ASSERT_GE(reads.size(), 5u);
    for (const Json& r : reads) {
        // A missing field yields a null value here, which makes the comparison fail with the entry
        // printed.
        EXPECT_EQ(r.value("inner_code", Json()), 0) << compactJsonStd(r.value("decrypted", Json()));
        EXPECT_EQ(r.value("decrypted", Json()).value("s", Json()), session["session_token"]);
        EXPECT_EQ(r.value("headers", Json()).value("X-Airport-ID", Json()), kTenant.toStdString());
        EXPECT_EQ(r.value("headers", Json()).value("X-Device-ID", Json()), device.toStdString());
    }
}

TEST_F(ApiClientDevserviceTest, ALostReplyOfAnOrderResolvesToOneOrder)
{
    core.initialized = true;
    bootstrap();
    const int before = int(run(api->listOrders()).size());
    // The service carries out the order and then drops the reply, which is the case where the
    // client cannot tell whether it was placed. The count of 1 lets the retry through.
    control(QStringLiteral("POST"), QStringLiteral("/control/faults"),
        Json { { "route", "/api/v3/client/query" }, { "operation", "plan.order" }, { "drop_after_commit", true }, { "count", 1 } });
    const Json params = Json { { "plan_id", 1 }, { "period", "month_price" } };
    const std::exception_ptr lost = failureOf(query->query(QStringLiteral("plan.order"), params));
    // The failure has to say that the request may have been sent, and the journal has to keep the
    // order pending, because the retry finds its operation there.
    ASSERT_TRUE(lost);
    EXPECT_THROW(std::rethrow_exception(lost), TetherMaybeSentException);
    EXPECT_EQ(journal().size(), 1);
    // The same order again: the service recognises the operation and answers the first reply.
    const Json again = run(query->query(QStringLiteral("plan.order"), Json { { "period", "month_price" }, { "plan_id", 1 } }));
    EXPECT_TRUE(again.contains("trade_no"));
    // Only an accepted reply settles the record. With the journal empty and the order count up by
    // exactly one, two attempts have made one order.
    EXPECT_TRUE(journal().isEmpty());
    EXPECT_EQ(int(run(api->listOrders()).size()), before + 1);
    const auto orders = logged("/api/v3/client/query");
    std::vector<Json> placed;
    // The check for an object comes first because an entry may lack a decrypted body, and indexing
    // a missing member of a constant JSON value is undefined.
    for (const Json& r : orders)
        if (r.value("decrypted", Json()).is_object() && r["decrypted"].value("a", std::string()) == "plan.order")
            placed.push_back(r);
    // Two requests must have gone out under one idempotency key, and the service must mark the
    // second as a replay. A fresh key on the retry would have made it a second order.
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[0].value("headers", Json()).value("idempotency-key", Json()),
        placed[1].value("headers", Json()).value("idempotency-key", Json()));
    EXPECT_EQ(placed[1].value("idempotent_replay", Json()), true);
}

TEST_F(ApiClientDevserviceTest, FailoverMovesOnFromAnOriginThatAnswers503)
{
    core.initialized = true;
    bootstrap();
    // The record is shared by the whole process, so a failure left by an earlier test would break
    // the check below that a successful failover records none.
    LastMiddlewareFailure::current().reset();
    // Set after the bootstrap and used instead of the trusted origin, so the run starts at
    // middleware-1 and has middleware-2 as its one alternative.
    candidates = { service->origins().at(1), service->origins().at(2) };
    control(QStringLiteral("POST"), QStringLiteral("/control/origins/fault"), Json { { "origin", "middleware-1" }, { "status", 503 } });
    // Counted before the call and compared as a difference, so requests from earlier tests do not
    // matter: the second origin must get exactly one more.
    const int before = control(QStringLiteral("GET"), QStringLiteral("/control/origins"))["requests"]["middleware-2"].get<int>();
    EXPECT_TRUE(run(api->inviteInfo()).contains("code"));
    const Json origins = control(QStringLiteral("GET"), QStringLiteral("/control/origins"));
    EXPECT_EQ(origins["requests"]["middleware-2"].get<int>(), before + 1);
    EXPECT_FALSE(LastMiddlewareFailure::current().has_value());
    // Both fail: the run ends with the last answer's status, the validator's reason on it.
    control(QStringLiteral("POST"), QStringLiteral("/control/origins/fault"), Json { { "origin", "middleware-2" }, { "status", 503 } });
    const std::exception_ptr failure = failureOf(api->inviteInfo());
    try {
        std::rethrow_exception(failure);
    } catch (const ProviderV3ContractIncompatibility& e) {
        EXPECT_EQ(e.reasonCode(), QStringLiteral("provider_v3_http_status_503"));
    }
}

TEST_F(ApiClientDevserviceTest, AnOriginThatDropsAPostIsNotAskedAgainElsewhere)
{
    core.initialized = true;
    bootstrap();
    candidates = { service->origins().at(1), service->origins().at(2) };
    const int before = control(QStringLiteral("GET"), QStringLiteral("/control/origins"))["requests"]["middleware-2"].get<int>();
    // Closing the connection differs from the 503 of the previous test. A 503 is an answer, so
    // moving on is allowed, while a dropped POST may already have been acted on. The rule holds
    // even for a read such as this one, because reads and orders travel as POSTs to the same
    // route.
    control(QStringLiteral("POST"), QStringLiteral("/control/origins/fault"), Json { { "origin", "middleware-1" }, { "close", true } });
    const std::exception_ptr failure = failureOf(api->inviteInfo());
    EXPECT_THROW(std::rethrow_exception(failure), TetherMaybeSentException);
    const Json origins = control(QStringLiteral("GET"), QStringLiteral("/control/origins"));
    // An unchanged count proves that the second origin was never asked.
    EXPECT_EQ(origins["requests"]["middleware-2"].get<int>(), before);
}

TEST_F(ApiClientDevserviceTest, AnExpiredSessionIsTheServicesStatement)
{
    core.initialized = true;
    bootstrap();
    // Ends the session on the service's side only, so the client goes on sending the token it
    // holds.
    control(QStringLiteral("POST"), QStringLiteral("/control/sessions/expire"), Json { { "session_token", session["session_token"] } });
    // Reaching the line after the call means a reply was accepted, which is a failure. An
    // exception of another type leaves the body, and gtest reports that as a failure as well.
    try {
        run(api->inviteInfo());
        ADD_FAILURE();
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.serviceCode(), 2002);
        // Here the code counts as verified, in contrast to the expired key further down, whose
        // code is reported unverified.
        EXPECT_TRUE(e.serverVerified());
    }
}

TEST_F(ApiClientDevserviceTest, RefusedRepliesEndInTheirErrorAndChangeNothing)
{
    core.initialized = true;
    bootstrap();
    // One row per refused reply: the name labels the trace and the order itself, the fault is sent
    // to the service, and the check inspects the resulting exception.
    struct Case {
        const char* name;
        Json fault;
        std::function<void(const std::exception_ptr&)> check;
    };
    // Builds a check for one message and its two flags. The message is captured as a bare pointer,
    // so it has to be a string literal, which outlives the returned lambda. The specific handler
    // stands before the general one, which turns any other standard exception into a failure.
    auto envelope = [](const char* message, bool timestamp, bool integrity) {
        return [=](const std::exception_ptr& e) {
            try {
                std::rethrow_exception(e);
            } catch (const EncryptedHttpException& x) {
                EXPECT_EQ(x.message(), QString::fromUtf8(message));
                EXPECT_EQ(x.timestampRejected(), timestamp);
                EXPECT_EQ(x.integrityFailure(), integrity);
                EXPECT_FALSE(x.serverVerified());
            } catch (const std::exception& x) {
                ADD_FAILURE() << x.what();
            }
        };
    };
    // The argument serves only to name a type: decltype of the captured probe gives the exception
    // to catch. The empty handler is the passing case.
    auto ofType = [](auto probe) {
        return [probe](const std::exception_ptr& e) {
            try {
                std::rethrow_exception(e);
            } catch (const decltype(probe)&) {
            } catch (const std::exception& x) {
                ADD_FAILURE() << x.what();
            }
        };
    };
    const std::vector<Case> cases = {
        // Half a minute past the five-minute window: the service stamps whole seconds and a
        // loaded machine may take a second or two to read the reply.
        { "reply from the future", Json { { "reply_timestamp_offset", 330 } }, envelope("response expired; not accepted", true, false) },
        { "stale reply", Json { { "reply_timestamp_offset", -330 } }, envelope("response expired; not accepted", true, false) },
        { "tampered signature", Json { { "tamper_signature", true } }, envelope("response signature verification failed", false, true) },
        { "signature one digit short", Json { { "signature_form", "odd" } },
            envelope("response signature verification failed", false, true) },
        { "truncated reply", Json { { "malformed", true } }, ofType(ApiFormatError(QString())) },
        { "inner without c", Json { { "inner", { { "m", "no code" } } } },
            [](const std::exception_ptr& e) {
                try {
                    std::rethrow_exception(e);
                } catch (const ProviderV3ContractIncompatibility& x) {
                    // The core's validator refuses an inner reply without its code first.
                    EXPECT_EQ(x.reasonCode(), QStringLiteral("provider_v3_response_envelope_invalid"));
                }
            } },
        { "html at 200", Json { { "body", "<html>captive portal</html>" }, { "content_type", "text/html" } },
            ofType(ApiFormatError(QString())) },
        { "5xx with a huge body", Json { { "status", 502 }, { "body", std::string(200000, 'x') } },
            [](const std::exception_ptr& e) {
                try {
                    std::rethrow_exception(e);
                } catch (const EncryptedHttpException& x) {
                    EXPECT_EQ(x.message(), QStringLiteral("HTTP 502, response body exceeds 64 KiB"));
                    EXPECT_FALSE(x.replyBody().has_value());
                }
            } },
        { "outer code", Json { { "outer_code", 4002 }, { "message", "paused" } }, envelope("Service disabled: paused", false, false) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fault the previous case did not use up would otherwise still be armed and could answer
        // in place of this one.
        control(QStringLiteral("DELETE"), QStringLiteral("/control/faults"));
        // Copied because the table is constant and the routing fields are added for each case.
        Json fault = c.fault;
        fault["route"] = "/api/v3/client/query";
        fault["operation"] = "plan.order";
        fault["count"] = 1;
        // Faults that act before the operation is opened are matched at the route.
        if (fault.contains("status") || fault.contains("body") || fault.contains("outer_code") || fault.contains("malformed"))
            fault.erase("operation");
        control(QStringLiteral("POST"), QStringLiteral("/control/faults"), fault);
        // The case name doubles as the period, so each case places an order of its own. With equal
        // parameters a case would be taken for a retry of the order the previous one left pending.
        const std::exception_ptr failure
            = failureOf(query->query(QStringLiteral("plan.order"), Json { { "plan_id", 9 }, { "period", c.name } }));
        ASSERT_TRUE(failure);
        c.check(failure);
        // The refused reply settled nothing: the order waits in the journal for its next try.
        const auto records = journal();
        bool held = false;
        for (const auto& r : records)
            held = held || r.params.value("period", std::string()) == c.name;
        EXPECT_TRUE(held);
    }
    // An upper-case signature is the same signature.
    control(QStringLiteral("DELETE"), QStringLiteral("/control/faults"));
    control(QStringLiteral("POST"), QStringLiteral("/control/faults"),
        Json { { "route", "/api/v3/client/query" }, { "operation", "invite.info" }, { "signature_form", "upper" }, { "count", 1 } });
    EXPECT_TRUE(run(api->inviteInfo()).contains("code"));
}

TEST_F(ApiClientDevserviceTest, AnExpiredKeyWithoutARefreshSurfacesTheServicesCode)
{
    core.initialized = true;
    bootstrap();
    // Expires the key on the service's side while the key fake goes on handing out the same one.
    control(QStringLiteral("POST"), QStringLiteral("/control/keys/expire"), Json { { "key_id", session["key_id"] } });
    try {
        run(api->inviteInfo());
        ADD_FAILURE();
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.serviceCode(), 1005);
        EXPECT_FALSE(e.serverVerified());
    }
    // The client asks for a new key exactly once. When that brings no usable key, the service's
    // code is passed on to the caller instead of the client trying without end.
    EXPECT_EQ(keys.refreshes, 1);
}

TEST_F(ApiClientDevserviceTest, ARuleSetRefusalBecomesARuleSubscriptionError)
{
    core.initialized = true;
    bootstrap();
    try {
        // The service knows no such subscription. Its refusal has to arrive as the rule
        // subscription's own exception type with the service's code kept, not as the envelope's
        // general one.
        run(api->removeRuleSubscription(QStringLiteral("sub_unknown")));
        ADD_FAILURE();
    } catch (const RuleSubscriptionException& e) {
        EXPECT_EQ(e.serviceCode(), 4204);
    }
    const Json created = run(api->createRuleSubscriptionFromEntries(QStringLiteral("op-1"), QStringLiteral("Mine"), QStringLiteral("PROXY"),
        Json::array({ { { "host", "domain:example.test" }, { "action", "proxy" } } })));
    EXPECT_EQ(created["source"], "user_managed");
    // Uses the identifier the service assigned at creation. The new entry is added to the existing
    // one and does not replace it, so one from the creation and one from here make the count of 2.
    const Json updated = run(api->updateRuleEntries(toQString(created["id"].get<std::string>()), QString(),
        Json::array({ { { "host", "domain:b.test" }, { "action", "block" } } }), {}, Json::array()));
    EXPECT_EQ(updated["entry_count"], 2);
}

} // namespace
