// The chain exit of the personal subscriptions against an in-memory secure storage and a
// scripted download: the exit's identity, fetching nodes, choosing and clearing the exit with
// its rollback, and the exit a connect gets for a core capability. Virtual time.

#include "app/egress/chain_proxy_error.h"
#include "app/egress/own_sources/user_subscription_errors.h"
#include "app/egress/own_sources/user_subscription_service.h"
#include "app/nodes/share_links.h"
#include "app/runtime/app_error.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_user_subscription_storage.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

const QString kTokyo = QStringLiteral("ss://aes-256-gcm:pw@a.example:8388#Tokyo");
const QString kOsaka = QStringLiteral("trojan://pw@b.example:443#Osaka");
const QString kQuic = QStringLiteral("vless://id@q.example:443?type=quic#Quic");
const QString kClashTwo = QStringLiteral("proxies:\n"
                                         "  - {name: One, type: ss, server: one.example, port: 8388, cipher: aes-256-gcm, password: p}\n"
                                         "  - {name: Two, type: trojan, server: two.example, port: 443, password: p}\n");

Json capability(int maxHops = 2, bool udp = false)
{
    return Json { { "outbound_chain",
        { { "schema_version", "1.0" }, { "supported", true }, { "config_field", "proxySettings.tag" }, { "max_hops", maxHops },
            { "tcp", true }, { "udp", udp }, { "fail_closed", true } } } };
}

QString entryJson(const char* id, const QString& url, const Json& extra = Json::object())
{
    Json object { { "id", id }, { "url", url.toStdString() }, { "name", id }, { "addedAt", "2025-06-01T08:00:00.000" } };
    for (auto it = extra.begin(); it != extra.end(); ++it)
        object[it.key()] = it.value();
    return compactJsonText(object);
}

class ChainExitTest : public ::testing::Test {
protected:
    ScopedVirtualClock time;
    FakeUserSubscriptionStorage storage { time.clock };
    QHash<QString, QString> bodies; // URL -> body; a missing URL fails the download
    QHash<QString, int> statuses; // URL -> status of its answer; 200 when not named
    QStringList downloads;
    UserSubscriptionService service { storage, &time.clock,
        [this](const QString& url) {
            downloads << url;
            if (!bodies.contains(url))
                return Future<TetherResponse>::failed(
                    std::make_exception_ptr(AppError(QStringLiteral("network"), QStringLiteral("connection refused"))));
            return Future<TetherResponse>::ready(TetherResponse { statuses.value(url, 200), bodies.value(url), {} });
        } };

    template <typename T> T run(const Future<T>& future)
    {
        EXPECT_TRUE(runUntilReady(time.clock, future, 10min, 1s));
        return future.result();
    }
    void store(const QStringList& entries, std::optional<QString> chainSwitch = std::nullopt)
    {
        storage.put(QStringLiteral("user_subscriptions"), QLatin1Char('[') + entries.join(QLatin1Char(',')) + QLatin1Char(']'));
        if (chainSwitch)
            storage.put(QStringLiteral("chain_proxy_enabled"), *chainSwitch);
        run(service.ensureLoaded());
    }
    const UserSubscription& sub(int i) const { return service.subscriptions().at(i); }
    // The error text of a failed future; empty when it did not fail with a ChainProxyError.
    template <typename T> QString chainError(const Future<T>& future)
    {
        EXPECT_TRUE(runUntilReady(time.clock, future, 10min, 1s));
        if (!future.hasError())
            return QString();
        try {
            std::rethrow_exception(future.error());
        } catch (const ChainProxyError& error) {
            return error.text();
        } catch (...) {
            return QStringLiteral("other error");
        }
    }
    int writesOf(const char* name) const
    {
        int n = 0;
        for (const auto& write : storage.writes)
            n += write.first == QLatin1String(name) ? 1 : 0;
        return n;
    }
};

ServerNode shadowsocks(const char* server, qint64 port, Json options)
{
    return ServerNode(QString::fromLatin1(server), QStringLiteral("n"), port, QStringLiteral("shadowsocks"), std::move(options));
}

} // namespace

TEST(ChainExitIdentity, KeyOrderDoesNotMatterAndAnyChangeMakesANewNode)
{
    Json forward = Json::object();
    forward["method"] = "aes-256-gcm";
    forward["password"] = "pw";
    Json backward = Json::object();
    backward["password"] = "pw";
    backward["method"] = "aes-256-gcm";
    const QString key = UserSubscriptionService::nodeIdentity(shadowsocks("a.example", 8388, forward));
    EXPECT_EQ(key.size(), 64);
    EXPECT_EQ(key, key.toLower());
    EXPECT_EQ(key, UserSubscriptionService::nodeIdentity(shadowsocks("a.example", 8388, backward)));
    EXPECT_NE(key, UserSubscriptionService::nodeIdentity(shadowsocks("a.example", 8389, forward)));
    EXPECT_NE(key, UserSubscriptionService::nodeIdentity(shadowsocks("b.example", 8388, forward)));
}

TEST_F(ChainExitTest, FetchingParsesLinksOfflineDownloadsUrlsAndIgnoresAnEmptyBody)
{
    bodies.insert(QStringLiteral("https://sub.example/two"), kClashTwo);
    bodies.insert(QStringLiteral("https://sub.example/empty"), QString());
    store({ entryJson("links", kTokyo + QLatin1Char('\n') + kOsaka), entryJson("two", QStringLiteral(" https://sub.example/two ")),
        entryJson("empty", QStringLiteral("https://sub.example/empty")) });

    const QList<ServerNode> links = run(service.fetchNodes(sub(0)));
    ASSERT_EQ(links.size(), 2);
    EXPECT_EQ(links.at(0).name(), QStringLiteral("Tokyo"));
    EXPECT_TRUE(downloads.isEmpty());
    EXPECT_EQ(sub(0).nodeCount, 2);
    EXPECT_EQ(sub(0).lastUpdatedAtMicros, time.clock.wallNowMicros());

    EXPECT_EQ(run(service.fetchNodes(sub(1))).size(), 2);
    EXPECT_EQ(downloads, QStringList { QStringLiteral("https://sub.example/two") }); // trimmed

    const int writes = writesOf("user_subscriptions");
    EXPECT_TRUE(run(service.fetchNodes(sub(2))).isEmpty());
    EXPECT_EQ(sub(2).nodeCount, 0);
    EXPECT_FALSE(sub(2).lastUpdatedAtMicros.has_value());
    EXPECT_FALSE(service.nodeCache().contains(QStringLiteral("empty")));
    EXPECT_EQ(writesOf("user_subscriptions"), writes);
}

TEST_F(ChainExitTest, ARefreshKeepsTheCachedNodesOfAFailingSubscription)
{
    bodies.insert(QStringLiteral("https://sub.example/two"), kClashTwo);
    store({ entryJson("two", QStringLiteral("https://sub.example/two")), entryJson("links", kTokyo) });
    ASSERT_EQ(run(service.refreshAll()).size(), 3);
    bodies.remove(QStringLiteral("https://sub.example/two"));
    const QList<ServerNode> again = run(service.refreshAll());
    ASSERT_EQ(again.size(), 3);
    EXPECT_EQ(again.at(0).name(), QStringLiteral("One"));
    EXPECT_EQ(again.at(2).name(), QStringLiteral("Tokyo"));
}

// An error page is not an empty subscription: it parses to no nodes, and taking it would wipe
// the exit's nodes, store a count of 0 and lose the exit at the next start.
TEST_F(ChainExitTest, AnAnswerOtherThanTwoHundredFailsTheFetchAndKeepsTheCachedNodes)
{
    const QString url = QStringLiteral("https://sub.example/two");
    bodies.insert(url, kClashTwo);
    store({ entryJson("two", url) }, QStringLiteral("false"));
    const QList<ServerNode> nodes = run(service.fetchNodes(sub(0)));
    ASSERT_EQ(nodes.size(), 2);
    run(service.selectChainExit(sub(0), nodes.first()));
    const std::optional<qint64> stamped = sub(0).lastUpdatedAtMicros;
    const OutboundChainCapability usable = OutboundChainCapability::parse(capability());

    for (int status : { 404, 503, 302, 500 }) {
        SCOPED_TRACE(status);
        bodies.insert(url, QStringLiteral("<html><body>Service Unavailable</body></html>"));
        statuses.insert(url, status);
        time.clock.advance(1min);
        const Future<QList<ServerNode>> refetched = service.fetchNodes(sub(0));
        ASSERT_TRUE(runUntilReady(time.clock, refetched, 10min, 1s));
        ASSERT_TRUE(refetched.hasError()) << "an error page taken as the subscription";
        try {
            std::rethrow_exception(refetched.error());
        } catch (const UserSubscriptionDownloadError& e) {
            EXPECT_EQ(e.status(), status);
        } catch (...) {
            ADD_FAILURE() << "not the download's error";
        }
        EXPECT_EQ(service.nodeCache().value(QStringLiteral("two")).size(), 2);
        EXPECT_EQ(sub(0).nodeCount, 2);
        EXPECT_EQ(sub(0).lastUpdatedAtMicros, stamped);
        const QList<UserSubscription> written = UserSubscriptionService::decodeList(storage.stored(QStringLiteral("user_subscriptions")));
        ASSERT_EQ(written.size(), 1);
        EXPECT_EQ(written.at(0).nodeCount, 2);
        EXPECT_EQ(run(service.refreshAll()).size(), 2) << "a refresh falls back to the cached nodes";
        const std::optional<ServerNode> exit = run(service.refreshChainExit(usable));
        ASSERT_TRUE(exit.has_value());
        EXPECT_EQ(exit->name(), QStringLiteral("One"));
    }

    // After a restart nothing is cached: the connect names the failed download, not a vanished exit.
    FakeUserSubscriptionStorage restarted(time.clock);
    restarted.put(QStringLiteral("user_subscriptions"), *storage.stored(QStringLiteral("user_subscriptions")));
    restarted.put(QStringLiteral("chain_proxy_enabled"), QStringLiteral("true"));
    UserSubscriptionService fresh(restarted, &time.clock, [](const QString&) {
        return Future<TetherResponse>::ready(TetherResponse { 503, QStringLiteral("<html>down</html>"), {} });
    });
    EXPECT_EQ(chainError(fresh.refreshChainExit(usable)),
        QStringLiteral("chain_exit_unavailable: Unable to refresh the selected personal chain exit: "
                       "subscription_http_status: subscription download answered HTTP 503"));
    EXPECT_TRUE(fresh.subscriptions().first().hasChainExit());
}

TEST_F(ChainExitTest, ChoosingAnExitLeavesExactlyOneKeyAndTurnsTheChainOn)
{
    store({ entryJson("a", kTokyo), entryJson("b", kOsaka) }, QStringLiteral("false"));
    const ServerNode tokyo = run(service.fetchNodes(sub(0))).first();
    const ServerNode osaka = run(service.fetchNodes(sub(1))).first();
    run(service.selectChainExit(sub(0), tokyo));
    run(service.selectChainExit(sub(1), osaka));
    EXPECT_FALSE(sub(0).chainExitNodeKey.has_value());
    EXPECT_EQ(sub(1).chainExitNodeKey, UserSubscriptionService::nodeIdentity(osaka));
    EXPECT_EQ(sub(1).chainExitNodeName, QStringLiteral("Osaka"));
    EXPECT_EQ(storage.stored(QStringLiteral("chain_proxy_enabled")), QStringLiteral("true"));
    EXPECT_TRUE(service.chainExitActive());
    const QList<UserSubscription> written = UserSubscriptionService::decodeList(storage.stored(QStringLiteral("user_subscriptions")));
    ASSERT_EQ(written.size(), 2);
    EXPECT_EQ(written.at(1).chainExitNodeKey, sub(1).chainExitNodeKey);
}

TEST_F(ChainExitTest, AFailedChoiceIsRolledBack)
{
    store({ entryJson("a", kTokyo, Json { { "chainExitNodeKey", "old" }, { "chainExitNodeName", "Old" } }), entryJson("b", kOsaka) },
        QStringLiteral("false"));
    const ServerNode osaka = run(service.fetchNodes(sub(1))).first();
    storage.failWritesOf.insert(QStringLiteral("user_subscriptions"));
    EXPECT_FALSE(chainError(service.selectChainExit(sub(1), osaka)).isEmpty());
    EXPECT_EQ(sub(0).chainExitNodeKey, QStringLiteral("old"));
    EXPECT_EQ(sub(0).chainExitNodeName, QStringLiteral("Old"));
    EXPECT_FALSE(sub(1).chainExitNodeKey.has_value());
    EXPECT_FALSE(service.chainProxyEnabled());
    EXPECT_EQ(storage.stored(QStringLiteral("chain_proxy_enabled")), QStringLiteral("false"));
}

TEST_F(ChainExitTest, AnUnsafeExitIsRefusedAndChangesNothing)
{
    store({ entryJson("q", kQuic) });
    const ServerNode quic = run(service.fetchNodes(sub(0))).first();
    const int writes = int(storage.writes.size());
    EXPECT_EQ(chainError(service.selectChainExit(sub(0), quic)),
        QStringLiteral("chain_exit_protocol_unsupported: Selected personal node is not a supported TCP chain exit."));
    EXPECT_EQ(int(storage.writes.size()), writes);
    EXPECT_FALSE(service.chainProxyEnabled());
}

TEST_F(ChainExitTest, DisablingWithoutKeysWritesOnlyTheSwitch)
{
    store({ entryJson("a", kTokyo) }, QStringLiteral("true"));
    EXPECT_FALSE(service.chainExitActive()); // on, but nothing chosen
    run(service.disableChainProxy());
    EXPECT_EQ(writesOf("user_subscriptions"), 0);
    EXPECT_EQ(storage.stored(QStringLiteral("chain_proxy_enabled")), QStringLiteral("false"));
}

TEST_F(ChainExitTest, TheExitForAConnectFollowsTheChainState)
{
    struct Case {
        const char* name;
        std::optional<QString> chainSwitch; // none: unreadable
        bool chooseTokyo;
        Json capability;
        const char* expected; // the error text, or "Tokyo" / "none"
    };
    const QList<Case> cases = {
        { "off: no capability check", QStringLiteral("false"), false, Json::object(), "none" },
        { "on with exit", QStringLiteral("true"), true, capability(), "Tokyo" },
        { "on without exit", QStringLiteral("true"), false, capability(),
            "chain_exit_unavailable: Chain proxy is enabled but no personal exit selection is available." },
        { "one hop only", QStringLiteral("true"), true, capability(1),
            "chain_core_unsupported: The loaded core does not support fail-closed two-hop TCP chaining." },
        { "core chains UDP too", QStringLiteral("true"), true, capability(2, true),
            "chain_core_unsupported: The loaded core does not support fail-closed two-hop TCP chaining." },
        { "unverified", std::nullopt, true, capability(),
            "chain_intent_unverified: Chain proxy settings could not be read; re-select your exit or turn chain proxy off." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUserSubscriptionStorage store(time.clock);
        UserSubscriptionService chain(store, &time.clock);
        Json extra = Json::object();
        if (c.chooseTokyo) {
            extra["chainExitNodeKey"] = UserSubscriptionService::nodeIdentity(parseShareLinks(kTokyo).first()).toStdString();
            extra["chainExitNodeName"] = "Tokyo";
        }
        store.put(QStringLiteral("user_subscriptions"), QLatin1Char('[') + entryJson("a", kTokyo, extra) + QLatin1Char(']'));
        if (c.chainSwitch)
            store.put(QStringLiteral("chain_proxy_enabled"), *c.chainSwitch);
        else
            store.putUnreadable(QStringLiteral("chain_proxy_enabled"));
        const Future<std::optional<ServerNode>> exit = chain.refreshChainExit(OutboundChainCapability::parse(c.capability));
        const QString error = chainError(exit);
        if (QLatin1String(c.expected) == QLatin1String("none")) {
            EXPECT_TRUE(error.isEmpty());
            EXPECT_FALSE(exit.result().has_value());
        } else if (QLatin1String(c.expected) == QLatin1String("Tokyo")) {
            ASSERT_TRUE(error.isEmpty()) << error.toStdString();
            ASSERT_TRUE(exit.result().has_value());
            EXPECT_EQ(exit.result()->name(), QStringLiteral("Tokyo"));
        } else {
            EXPECT_EQ(error, QString::fromUtf8(c.expected));
        }
    }
}

TEST_F(ChainExitTest, AConnectUsesTheCachedExitAndReportsOneThatChangedOrCannotBeFetched)
{
    const QString url = QStringLiteral("https://sub.example/two");
    bodies.insert(url, kClashTwo);
    store({ entryJson("two", url) }, QStringLiteral("false"));
    const ServerNode one = run(service.fetchNodes(sub(0))).first();
    run(service.selectChainExit(sub(0), one));
    const OutboundChainCapability usable = OutboundChainCapability::parse(capability());

    downloads.clear();
    const std::optional<ServerNode> cached = run(service.refreshChainExit(usable));
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->name(), QStringLiteral("One"));
    EXPECT_TRUE(downloads.isEmpty());

    // The subscription moves the node to another port: after a cache miss it is gone.
    FakeUserSubscriptionStorage restarted(time.clock);
    restarted.put(QStringLiteral("user_subscriptions"), *storage.stored(QStringLiteral("user_subscriptions")));
    restarted.put(QStringLiteral("chain_proxy_enabled"), QStringLiteral("true"));
    QString body = kClashTwo;
    body.replace(QStringLiteral("port: 8388"), QStringLiteral("port: 8389"));
    UserSubscriptionService fresh(restarted, &time.clock, [&body](const QString&) {
        return Future<TetherResponse>::ready(TetherResponse { 200, body, {} });
    });
    EXPECT_EQ(chainError(fresh.refreshChainExit(usable)),
        QStringLiteral("chain_exit_unavailable: The selected personal chain exit no longer exists."));
    EXPECT_TRUE(fresh.subscriptions().first().hasChainExit()); // still chosen

    UserSubscriptionService offline(restarted, &time.clock, [](const QString&) {
        return Future<TetherResponse>::failed(
            std::make_exception_ptr(AppError(QStringLiteral("network"), QStringLiteral("connection refused"))));
    });
    EXPECT_TRUE(chainError(offline.refreshChainExit(usable))
                    .startsWith(QStringLiteral("chain_exit_unavailable: Unable to refresh the selected personal chain exit: ")));
}

TEST_F(ChainExitTest, ANodeWithoutAnOutboundFormIsSkippedWhenTheExitIsLookedFor)
{
    // A REALITY node without its public key has no outbound description, so no identity.
    const QString broken = QStringLiteral("vless://id@r.example:443?security=reality#Broken");
    store({ entryJson("a", broken + QLatin1Char('\n') + kTokyo) }, QStringLiteral("false"));
    const QList<ServerNode> nodes = run(service.fetchNodes(sub(0)));
    ASSERT_EQ(nodes.size(), 2);
    EXPECT_FALSE(chainError(service.selectChainExit(sub(0), nodes.at(0))).isEmpty());
    EXPECT_FALSE(service.chainProxyEnabled()); // rolled back
    run(service.selectChainExit(sub(0), nodes.at(1)));
    const std::optional<ServerNode> exit = run(service.refreshChainExit(OutboundChainCapability::parse(capability())));
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->name(), QStringLiteral("Tokyo"));
}
