/*
 * Drives the node subscription service against a running devservice over real sockets, while
 * storage, preferences and time are test doubles. A test points subscriptionUrl at a body form,
 * fetches, and then reads back from devservice what it was asked. A fetch takes its URL from the
 * injected source and downloads through TetherClient and SocketConnector. SetUp has to clear
 * devservice's subscription state and seed an identity before the service is built. The last test
 * uses the process-wide instances in place of the fixture's own.
 */
#include "app/api/scoped_identity_storage.h"
#include "app/nodes/node_subscription_service.h"
#include "app/runtime/virtual_clock.h"
#include "app/storage/process_preferences.h"
#include "app/storage/secure/identity_journal_rules.h"
#include "app/storage/session_cache.h"
#include "app/transport/developer_configuration.h"
#include "app/transport/secure_socket_context_provider.h"
#include "app/transport/socket_connector.h"
#include "app/transport/tether_client.h"
#include "tests/support/await_task.h"
#include "tests/support/dev_service_suite.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/fake_secure_storage.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

namespace {

const QString kTenant = QStringLiteral("AIRPORT_3B71E9D04A62");
const QString kDevice = QStringLiteral("dev-nodes");

// The fixture's fields are the service's outside world: the callbacks wired in build() read and
// write them, so a test changes behaviour by assigning a field.
class NodeSubscriptionDevserviceTest : public DevServiceSuite<TempAppDataTest, 22> {
protected:
    void SetUp() override
    {
        DevServiceSuite::SetUp();
        // A return inside the base SetUp does not end this one, so its outcome has to be asked for
        // before devservice is used.
        if (setUpStopped())
            return;
        // The tests compare exact download counts, so each must start from an empty record and not
        // from what an earlier test left in devservice.
        control(QStringLiteral("DELETE"), QStringLiteral("/control/subscription"));
        storage.put(QStringLiteral("device_id"), kDevice);
        Json entries = Json::object();
        // The entry is keyed by tenant and device together. The device must equal the stored
        // device_id, and the tenant the one airportId returns, or the session would sit under
        // another key.
        entries[IdentityJournalRules::scopeKey(kTenant, kDevice).toStdString()] = Json { { "airport", kTenant.toStdString() },
            { "device", kDevice.toStdString() }, { "account_owner", "demo" }, { "session_token", "demo-token" } };
        storage.putJson(
            QString::fromLatin1(ScopedIdentityStorage::keyBundleSlot), Json { { "storage_version", 2 }, { "entries", entries } });
        // The resolver hands the host back as its own only address, so no name lookup takes place
        // here. The certificate configuration is fetched through a callback and not copied at this
        // point.
        connector = std::make_unique<SocketConnector>(
            [](QString host) -> QCoro::Task<QStringList> { co_return QStringList { host }; }, [this] { return roots.configuration(); });
        tether = std::make_unique<TetherClient>(connector.get());
        build();
    }

    void build()
    {
        // The callbacks capture this and read the fields when called. A test may therefore set
        // subscriptionUrl or panelOrigin after SetUp without building the service again.
        NodeSubscriptionService::Dependencies deps;
        deps.sessions = &sessions;
        deps.storage = &storage;
        deps.clock = &clock;
        deps.airportId = [] { return kTenant; };
        deps.transportMode = QStringLiteral("v3-required");
        deps.rawSubscriptionSource = [this](bool) -> QCoro::Task<QString> {
            ++sourceCalls;
            co_return QString(subscriptionUrl);
        };
        deps.httpGet = [this](QString url, HttpHeaders headers) { return tether->get(std::move(url), std::move(headers)); };
        deps.readPanelCookie = [this]() -> QCoro::Task<std::optional<QString>> { co_return std::optional<QString>(cookie); };
        // Writes to the same field that readPanelCookie returns, so a cookie received with one
        // download is what the next one can send.
        deps.writePanelCookie = [this](std::optional<QString> value) -> QCoro::Task<void> {
            cookie = value;
            co_return;
        };
        deps.panelOrigin = [this] { return panelOrigin; };
        deps.preferences = [this] { return Future<std::shared_ptr<PreferencesStore>>::ready(prefs); };
        // A constant in place of chance, since the tests compare exact waits such as 150s.
        deps.random = [] { return 0.5; };
        nodes = std::make_unique<NodeSubscriptionService>(deps);
    }

    static Json control(const QString& method, const QString& path, const Json& body = Json::object())
    {
        return service->control(method, path, body);
    }
    static Json downloads() { return control(QStringLiteral("GET"), QStringLiteral("/control/subscription"))["downloads"]; }
    QString url(const QString& query) const { return service->apiOrigin() + QStringLiteral("/api/v1/client/subscribe?") + query; }
    Future<QList<ServerNode>> start(bool force = false) { return nodes->fetchNodes(force); }
    QList<ServerNode> fetch(bool force = false) { return awaitFuture(start(force), 60000); }
    // Turns a failed fetch into its message, so a test can compare text. Only AppError is caught;
    // any other exception escapes and fails the test.
    QString failureOf(bool force = false)
    {
        const Future<QList<ServerNode>> f = start(force);
        EXPECT_TRUE(waitUntilReady(f, 60000));
        try {
            f.result();
        } catch (const AppError& e) {
            return e.message();
        }
        // A fetch that succeeds gives this text, which then shows in the failed comparison.
        return QStringLiteral("(no failure)");
    }

    VirtualClock clock;
    // Keeps a pointer to clock, so clock must stay declared above it. The callback answers half
    // its bound, 10 giving 5, which keeps runs repeatable.
    SessionCache sessions { SessionCache::Dependencies { &clock, [](qint64 bound) { return bound / 2; }, {} } };
    FakeSecureStorage storage;
    std::shared_ptr<FakePreferencesStore> prefs = std::make_shared<FakePreferencesStore>();
    SecureSocketContextProvider roots { &SecureSocketContextProvider::loadSystemRootCertificates,
        DeveloperConfiguration::fromEnvironment().extraCaCertificates() };
    // The order of these three matters: tether holds a raw pointer to connector, and nodes calls
    // tether. Destruction runs in reverse, so each user goes before what it uses.
    std::unique_ptr<SocketConnector> connector;
    std::unique_ptr<TetherClient> tether;
    std::unique_ptr<NodeSubscriptionService> nodes;
    QString subscriptionUrl;
    std::optional<QString> cookie = QStringLiteral("panel_session=seed");
    std::optional<QString> panelOrigin;
    int sourceCalls = 0;
};

TEST_F(NodeSubscriptionDevserviceTest, EveryBodyFormOfTheDemoAccountGivesItsTwoNodes)
{
    for (const QString& flag : { QStringLiteral("plain"), QStringLiteral("base64"), QStringLiteral("clash") }) {
        SCOPED_TRACE(flag.toStdString());
        subscriptionUrl = url(QStringLiteral("flag=") + flag);
        // Forced, because a plain call after the first round could be answered from memory and the
        // new body form would never be downloaded.
        const QList<ServerNode> list = fetch(true);
        ASSERT_EQ(list.size(), 2);
        QStringList protocols { list[0].protocol(), list[1].protocol() };
        // Sorted so that the test does not depend on the order in which a body form lists the two
        // nodes.
        protocols.sort();
        EXPECT_EQ(protocols, (QStringList { QStringLiteral("shadowsocks"), QStringLiteral("trojan") }));
        EXPECT_EQ(list[0].server(), QStringLiteral("127.0.0.1"));
    }
    const Json got = downloads();
    // One download for each of the three forms, so none of the lists came from an earlier round.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["user_agent"], "ClashForWindows/0.20.39");
}

TEST_F(NodeSubscriptionDevserviceTest, TheSecondDownloadIsConditionalAndA304ReusesTheBody)
{
    subscriptionUrl = url(QStringLiteral("flag=base64"));
    ASSERT_EQ(fetch().size(), 2);
    // The forced call goes to the server although the nodes are cached. The 304 brings no body, so
    // the two nodes must come from the one kept from the first download.
    ASSERT_EQ(fetch(true).size(), 2);
    const Json got = downloads();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["if_none_match"], "");
    // An entity tag is a quoted string, so a leading quote shows that the validator was sent back
    // in its proper form.
    EXPECT_TRUE(QString::fromStdString(got[1]["if_none_match"].get<std::string>()).startsWith(QLatin1Char('"')));
    EXPECT_EQ(got[1]["answer"], 304);
}

TEST_F(NodeSubscriptionDevserviceTest, A429BacksOffWhateverItsRetryAfterSays)
{
    subscriptionUrl = url(QStringLiteral("flag=plain"));
    // One value that is no number, one that is negative, and one of twenty digits that does not
    // fit in 64 bits.
    for (const char* retryAfter : { "soon", "-5", "99999999999999999999" }) {
        SCOPED_TRACE(retryAfter);
        // Without the reset, the wait left by the previous value would still be in force and the
        // next round would never reach the server.
        nodes->fetchState().reset();
        control(
            QStringLiteral("POST"), QStringLiteral("/control/subscription"), Json { { "rate_limit", 1 }, { "retry_after", retryAfter } });
        const int before = int(downloads().size());
        // Half of the first five-minute step.
        EXPECT_EQ(failureOf(true), QStringLiteral("Rate limited; retry in 150s"));
        // The second call is turned away before any request, hence the single added download
        // below. The wait still reads 150s because virtual time has not moved.
        EXPECT_EQ(failureOf(true), QStringLiteral("Subscription temporarily unavailable; retry in 150s"));
        EXPECT_EQ(int(downloads().size()), before + 1);
    }
    // One second past the 150s wait. The single 429 ordered for the last round has been used up,
    // so this download succeeds.
    clock.advance(std::chrono::seconds(151));
    EXPECT_EQ(fetch(true).size(), 2);
}

TEST_F(NodeSubscriptionDevserviceTest, ThePanelCookieRotatesOnItsOwnOriginOnly)
{
    subscriptionUrl = url(QStringLiteral("flag=plain"));
    // The download host is not the panel: no cookie goes out, none comes in.
    panelOrigin = QStringLiteral("https://panel.velmora.test");
    fetch(true);
    EXPECT_EQ(downloads()[0]["cookie"], "");
    EXPECT_EQ(cookie, QStringLiteral("panel_session=seed"));

    panelOrigin = service->apiOrigin();
    fetch(true);
    // Two fetches are needed: the first sends the seed and receives rotated-2, the second proves
    // that rotated-2 was stored by sending it, and receives rotated-3.
    fetch(true);
    const Json got = downloads();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1]["cookie"], "panel_session=seed");
    EXPECT_EQ(got[2]["cookie"], "panel_session=rotated-2");
    EXPECT_EQ(cookie, QStringLiteral("panel_session=rotated-3"));
}

TEST_F(NodeSubscriptionDevserviceTest, AnExpiredOrExhaustedAccountYieldsNoNodes)
{
    subscriptionUrl = url(QStringLiteral("flag=plain"));
    for (const char* account : { "expired", "traffic_exceeded" }) {
        SCOPED_TRACE(account);
        control(QStringLiteral("POST"), QStringLiteral("/control/subscription"), Json { { "account", account } });
        // The placeholders are notices, not nodes; nothing is stored.
        EXPECT_TRUE(fetch(true).isEmpty());
        // Asks for nodes of any age, so an entry that had merely gone stale would be found too.
        EXPECT_FALSE(sessions.nodesAnyAge<QList<ServerNode>>().has_value());
    }
}

TEST_F(NodeSubscriptionDevserviceTest, FiftyThousandClashProxiesArriveWhole)
{
    subscriptionUrl = url(QStringLiteral("flag=clash&count=50000"));
    const Future<QList<ServerNode>> f = start(true);
    // Waits up to two minutes, twice what the ordinary fetches get, because of the size of the
    // document.
    EXPECT_TRUE(waitUntilReady(f, 120000));
    const QList<ServerNode> list = f.result();
    ASSERT_EQ(list.size(), 50000);
    // Numbering starts at 0, so 50000 proxies end at 49999. With the count, this shows that the
    // end of the list was neither cut nor reordered.
    EXPECT_EQ(list.last().name(), QStringLiteral("bench-49999"));
    EXPECT_EQ(sessions.nodes<QList<ServerNode>>()->size(), 50000);
}

// The process-wide service, built with the neighbours start-up gives it, fetches the demo
// account's nodes from the URL a previous run persisted and keeps them in the session cache.
TEST_F(NodeSubscriptionDevserviceTest, TheProductionServiceFetchesAndCachesTheDemoNodes)
{
    const std::shared_ptr<PreferencesStore> store = awaitFuture(ProcessPreferences::source()());
    // Both preferences must be stored before the first fetch. The URL is saved together with the
    // id of the airport it belongs to.
    ASSERT_TRUE(awaitFuture(store->setString(QStringLiteral("cached_subscription_url"), url(QStringLiteral("flag=clash")))));
    ASSERT_TRUE(awaitFuture(store->setString(QStringLiteral("cached_subscription_airport_id"), kTenant)));
    const QList<ServerNode> list = awaitFuture(NodeSubscriptionService::instance().fetchNodes(), 60000);
    ASSERT_EQ(list.size(), 2);
    // Reads the process-wide cache, not the fixture's sessions, which this service does not use.
    const std::optional<QList<ServerNode>> cached = SessionCache::instance().nodes<QList<ServerNode>>();
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->size(), 2);
    const Json got = downloads();
    ASSERT_EQ(got.size(), 1u);
    // The flag comes from the stored URL, so it shows that the persisted address was the one
    // fetched.
    EXPECT_EQ(got[0]["flag"], "clash");
    // A second call is answered from memory.
    EXPECT_EQ(awaitFuture(NodeSubscriptionService::instance().fetchNodes(), 60000).size(), 2);
    EXPECT_EQ(downloads().size(), 1u);
}

} // namespace
