// The entry pool refreshing over the service double's "entry.pool.page": the set split over
// several pages and each way the service can get a page wrong.

#include "app/egress/entry_pool.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/await_task.h"
#include "tests/support/dev_service_api_client.h"
#include "tests/support/dev_service_suite.h"
#include "tests/support/inline_worker_executor.h"

#include <gtest/gtest.h>

#include <QHash>

namespace {

Json member(int port, int priority)
{
    return Json { { "addr", "127.0.0.1" }, { "port", port }, { "priority", priority } };
}

// Three pools, one host each; with one pool a page the set comes in three pages.
Json threePools()
{
    return Json { { "pool-a", Json::array({ member(7001, 20), member(7002, 10) }) }, { "pool-b", Json::array({ member(7003, 20) }) },
        { "pool-c", Json::array({ member(7004, 20) }) } };
}

Json threeHosts()
{
    return Json { { "a.example", "pool-a" }, { "b.example", "pool-b" }, { "c.example", "pool-c" } };
}

class EntryPoolPagesDevserviceTest : public DevServiceSuite<::testing::Test, 52> {
protected:
    void SetUp() override
    {
        DevServiceSuite::SetUp();
        if (setUpStopped())
            return;
        control(QStringLiteral("POST"), QStringLiteral("/control/entry-pool"),
            Json { { "pools", threePools() }, { "hosts", threeHosts() }, { "pools_per_page", 1 }, { "page_fault", "" } });
        control(QStringLiteral("DELETE"), QStringLiteral("/control/entry-probes"));
        client = std::make_unique<DevServiceApiClient>(*service, QStringLiteral("dev-pages-") + QString::number(++devices));
        ASSERT_TRUE(client->signedIn() && client->bootstrap()) << "no session or no bootstrap";

        EntryPool::Dependencies deps;
        deps.airportId = [] { return QStringLiteral("AIRPORT_3B71E9D04A62"); };
        deps.storedAccountId = [] { return std::optional<QString>(QStringLiteral("42")); };
        deps.userInfo = [] { return std::shared_ptr<const Json>(); };
        deps.cacheGeneration = [] { return 1; };
        deps.providerApiSelection = [this]() -> std::optional<Json> {
            const auto& config = client->airport().config();
            return config ? config->providerApiSelection : std::nullopt;
        };
        deps.read = [this](const QString& name) { return Future<std::optional<QString>>::ready(stored.value(name)); };
        deps.write = [this](const QString& name, const QString& value) {
            stored.insert(name, value);
            return Future<void>::ready();
        };
        deps.remove = [this](const QString& name) {
            stored.remove(name);
            return Future<void>::ready();
        };
        deps.query = [this](const QString& operation, const Json& params) { return toFuture(client->query().query(operation, params)); };
        deps.recordLane = [](const QString&, const std::optional<QString>&, bool, const Json&) {};
        deps.journal = [](const QString&, const QString&) {};
        deps.workers = &workers;
        pool = std::make_unique<EntryPool>(std::move(deps));
        pool->setTunnelActive(false);
        awaitFuture(pool->ensureCacheRestored());
        ASSERT_TRUE(pool->poolEnabled(QStringLiteral("entry.pool.page"))) << "the tenant does not allow the paged operation";
    }

    static Json control(const QString& method, const QString& path, const Json& body = Json::object())
    {
        return service->control(method, path, body);
    }
    bool recheck() { return awaitFuture(pool->recheck(QStringLiteral("foreground")), 40000); }
    // The cursors of the pages the service was asked for, in order.
    static std::vector<int> requestedCursors()
    {
        std::vector<int> cursors;
        const Json log = control(QStringLiteral("GET"), QStringLiteral("/control/entry-probes"));
        for (const Json& r : log["requests"])
            if (r.value("operation", std::string()) == "entry.pool.page")
                cursors.push_back(r["params"].value("cursor", -1));
        return cursors;
    }
    // Each pool's id and member count, in the set's order.
    static QString poolSizes(const EntryPoolSnapshot& snapshot)
    {
        QStringList ids;
        for (const auto& [id, members] : snapshot.pools)
            ids << id + QLatin1Char('=') + QString::number(members.size());
        return ids.join(QLatin1Char(','));
    }
    std::string logText() const { return logs.lines().join(QLatin1Char('\n')).toStdString(); }

    static inline int devices = 0;
    AppLogCapture logs;
    InlineWorkerExecutor workers;
    QHash<QString, QString> stored;
    std::unique_ptr<DevServiceApiClient> client;
    std::unique_ptr<EntryPool> pool;
};

TEST_F(EntryPoolPagesDevserviceTest, ASetOverThreePagesIsAssembledWhole)
{
    const std::string version = control(QStringLiteral("GET"), QStringLiteral("/control/entry-pool"))["version"];
    EXPECT_TRUE(recheck());
    EXPECT_EQ(requestedCursors(), (std::vector<int> { 0, 1, 2 }));
    ASSERT_TRUE(pool->snapshot().has_value());
    EXPECT_EQ(pool->snapshot()->version, QString::fromStdString(version));
    EXPECT_EQ(poolSizes(*pool->snapshot()), QStringLiteral("pool-a=2,pool-b=1,pool-c=1"));
    EXPECT_EQ(pool->snapshot()->poolOfHost(QStringLiteral("c.example")), QStringLiteral("pool-c"));
    EXPECT_EQ(pool->snapshot()->hosts.size(), 3u);
    EXPECT_TRUE(stored.contains(QStringLiteral("entry_pool_snapshot")));
}

// Each fault fails the whole fetch: the set installed before stays, and its record too.
TEST_F(EntryPoolPagesDevserviceTest, AFaultyPageFailsTheFetchAndKeepsTheSetBefore)
{
    struct Row {
        const char* fault;
        const char* reason;
    };
    const Row rows[] = {
        { "cursor", "invalid entry cursor" },
        { "version", "entry snapshot changed" },
        { "missing_header", "invalid entry page" },
        // The query client's own reply cap for the operation refuses it first.
        { "oversize", "provider_v3_response_too_large" },
    };
    ASSERT_TRUE(recheck());
    const QString before = pool->snapshot()->version;
    const QString record = stored.value(QStringLiteral("entry_pool_snapshot"));
    ASSERT_FALSE(record.isEmpty());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        // Another set on the service, so that a fetch that went through would install it.
        Json pools = threePools();
        pools["pool-b"] = Json::array({ member(7005, 20) });
        control(QStringLiteral("POST"), QStringLiteral("/control/entry-pool"), Json { { "pools", pools }, { "page_fault", row.fault } });
        logs.clear();
        EXPECT_FALSE(recheck());
        EXPECT_EQ(logs.startingWith(QStringLiteral("[EntryPool] refresh(foreground) failed: ")).size(), 1) << logText();
        EXPECT_EQ(logs.count(QString::fromLatin1(row.reason)), 1) << logText();
        ASSERT_TRUE(pool->snapshot().has_value());
        EXPECT_EQ(pool->snapshot()->version, before);
        EXPECT_EQ(poolSizes(*pool->snapshot()), QStringLiteral("pool-a=2,pool-b=1,pool-c=1"));
        EXPECT_EQ(pool->snapshot()->pool(QStringLiteral("pool-b"))->at(0).port, 7003);
        EXPECT_EQ(stored.value(QStringLiteral("entry_pool_snapshot")), record);
    }
    // Without the fault the next fetch installs the service's set.
    control(QStringLiteral("POST"), QStringLiteral("/control/entry-pool"), Json { { "page_fault", "" } });
    EXPECT_TRUE(recheck());
    EXPECT_NE(pool->snapshot()->version, before);
    EXPECT_EQ(pool->snapshot()->pool(QStringLiteral("pool-b"))->at(0).port, 7005);
}

} // namespace
