#include "app/api/api_domain_manager.h"
#include "app/api/entry_pool_version_signal.h"
#include "app/api/full_jitter.h"
#include "app/api/middleware_manager.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

namespace {

class MiddlewareManagerTest : public VirtualTimeTest {
protected:
    QStringList urls() const
    {
        QStringList out;
        for (const auto& n : manager.nodes())
            out.append(n.url);
        return out;
    }
    MiddlewareManager manager { &clock() };
};

TEST_F(MiddlewareManagerTest, UrlsAreNormalisedAndValidated)
{
    int changes = 0;
    QObject::connect(&manager, &MiddlewareManager::changed, &manager, [&](int) { ++changes; });
    manager.addNode(QStringLiteral("  https://mw.test/base//  "));
    manager.addNode(QStringLiteral("https://mw.test/base"));
    for (const char* bad : { "ftp://mw.test", "https://mw.test/?q=1", "https://mw.test/#f", "https://user@mw.test", "https://", "" })
        manager.addNode(QString::fromUtf8(bad));
    EXPECT_EQ(urls(), QStringList { QStringLiteral("https://mw.test/base") });
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(manager.changeCounter(), 1);
}

TEST_F(MiddlewareManagerTest, AFullListEvictsAnUnhealthyNodeOrRefuses)
{
    for (int i = 0; i < 16; ++i)
        manager.addNode(QStringLiteral("https://n%1.test").arg(i));
    manager.addNode(QStringLiteral("https://extra.test"));
    EXPECT_EQ(manager.nodes().size(), 16);
    EXPECT_FALSE(urls().contains(QStringLiteral("https://extra.test")));
    for (int i = 0; i < 3; ++i)
        manager.recordFailure(QStringLiteral("https://n5.test"), 1, QStringLiteral("T"), 0);
    manager.addNode(QStringLiteral("https://extra.test"));
    EXPECT_EQ(manager.nodes().size(), 16);
    EXPECT_FALSE(urls().contains(QStringLiteral("https://n5.test")));
    EXPECT_EQ(urls().last(), QStringLiteral("https://extra.test"));
}

TEST_F(MiddlewareManagerTest, ThreeFailuresMakeANodeUnhealthyAndOneSuccessRestoresIt)
{
    manager.addNode(QStringLiteral("https://a.test"));
    manager.recordFailure(QStringLiteral("https://a.test"), 1, QStringLiteral("T"), 0);
    manager.recordFailure(QStringLiteral("https://a.test"), 1, QStringLiteral("T"), 0);
    EXPECT_TRUE(manager.nodes().first().isHealthy);
    manager.recordFailure(QStringLiteral("https://a.test"), 1, QStringLiteral("T"), 0);
    EXPECT_FALSE(manager.nodes().first().isHealthy);
    EXPECT_EQ(manager.nodes().first().latencyMs, -1);
    EXPECT_EQ(manager.nodes().first().lastCheck, clock().wallNow());
    manager.recordSuccessIfOwner(QStringLiteral("https://a.test"), QStringLiteral("T"));
    EXPECT_TRUE(manager.nodes().first().isHealthy);
    EXPECT_EQ(manager.nodes().first().failCount, 0);
}

TEST_F(MiddlewareManagerTest, ASignInPinsTheSessionToItsNode)
{
    const qint64 g0 = manager.affinityGeneration(QStringLiteral("T"));
    manager.recordSuccess(QStringLiteral("https://a.test"), 7, QStringLiteral("T"), true, true, g0);
    EXPECT_EQ(manager.affinityUrl(), QStringLiteral("https://a.test"));
    EXPECT_EQ(manager.currentUrl(), QStringLiteral("https://a.test"));
    const qint64 g1 = manager.affinityGeneration(QStringLiteral("T"));
    EXPECT_GT(g1, g0);
    // A failure reported by a request started before the change is stale for the active node.
    EXPECT_EQ(manager.recordFailure(QStringLiteral("https://a.test"), 7, QStringLiteral("T"), g0), g0);
    EXPECT_EQ(manager.affinityUrl(), QStringLiteral("https://a.test"));
    EXPECT_EQ(manager.nodes().first().failCount, 0);
    // A current one clears the affinity, advances the generation and reselects.
    manager.addNode(QStringLiteral("https://b.test"));
    const qint64 g2 = manager.recordFailure(QStringLiteral("https://a.test"), 7, QStringLiteral("T"), g1);
    EXPECT_GT(g2, g1);
    EXPECT_FALSE(manager.affinityUrl().has_value());
    EXPECT_EQ(manager.currentUrl(), QStringLiteral("https://b.test"));
    // The next validated success moves the affinity there.
    manager.recordSuccess(QStringLiteral("https://b.test"), 7, QStringLiteral("T"), true, false, g2);
    EXPECT_EQ(manager.affinityUrl(), QStringLiteral("https://b.test"));
}

TEST_F(MiddlewareManagerTest, ARestoredSessionPinsOnItsFirstSuccess)
{
    const qint64 g = manager.affinityGeneration(QStringLiteral("T"));
    manager.recordSuccess(QStringLiteral("https://a.test"), 3, QStringLiteral("T"), false, false, g);
    EXPECT_FALSE(manager.affinityUrl().has_value());
    manager.recordSuccess(QStringLiteral("https://a.test"), 3, QStringLiteral("T"), true, false, g);
    EXPECT_EQ(manager.affinityUrl(), QStringLiteral("https://a.test"));
}

TEST_F(MiddlewareManagerTest, AFailureOfTheOnlyNodeLeavesItCurrent)
{
    const qint64 g = manager.affinityGeneration(QStringLiteral("T"));
    manager.recordSuccess(QStringLiteral("https://a.test"), 1, QStringLiteral("T"), true, true, g);
    manager.recordFailure(QStringLiteral("https://a.test"), 1, QStringLiteral("T"), manager.affinityGeneration(QStringLiteral("T")));
    EXPECT_EQ(manager.currentUrl(), QStringLiteral("https://a.test"));
}

TEST_F(MiddlewareManagerTest, OutcomesForAnotherTenantAreIgnored)
{
    manager.affinityGeneration(QStringLiteral("T"));
    manager.recordSuccessIfOwner(QStringLiteral("https://a.test"), QStringLiteral("U"));
    manager.recordSuccess(QStringLiteral("https://a.test"), 1, QStringLiteral("U"), true, true, 0);
    EXPECT_TRUE(manager.nodes().isEmpty());
    EXPECT_EQ(manager.ownerTenant(), QStringLiteral("T"));
    EXPECT_EQ(manager.ownerEpoch(), 1);
}

TEST(EntryPoolVersionHeader, PublishesOneToOneHundredTwentyEightCharacters)
{
    QStringList published;
    QObject context;
    QObject::connect(
        &EntryPoolVersionSignal::instance(), &EntryPoolVersionSignal::published, &context, [&](const QString& v) { published.append(v); });
    entryPoolVersionHeader({ { QStringLiteral("X-Tarn-Entry-Pool-Version"), QStringLiteral("  v7  ") } });
    entryPoolVersionHeader({ { QStringLiteral("x-tarn-entry-pool-version"), QString(129, QLatin1Char('v')) } });
    entryPoolVersionHeader({ { QStringLiteral("x-tarn-entry-pool-version"), QStringLiteral("   ") } });
    entryPoolVersionHeader({ { QStringLiteral("x-tarn-entry-pool-version"), QString(128, QLatin1Char('w')) } });
    EXPECT_EQ(published, (QStringList { QStringLiteral("v7"), QString(128, QLatin1Char('w')) }));
}

TEST(ApiDomainManager, StaysEmptyInThisTransportMode)
{
    ApiDomainManager& m = ApiDomainManager::instance();
    EXPECT_TRUE(m.nodes().isEmpty());
    EXPECT_FALSE(m.currentDomain().has_value());
    EXPECT_EQ(m.changeCounter(), 0);
}

TEST(FullJitter, EveryMicrosecondUpToTheBound)
{
    using us = std::chrono::microseconds;
    int draws = 0;
    auto counting = [&draws](double r) {
        return [&draws, r] {
            ++draws;
            return r;
        };
    };
    EXPECT_EQ(fullJitter(us(0), counting(0.5)), us(0));
    EXPECT_EQ(draws, 0);
    const std::pair<double, long> oneMicro[] = { { 0.0, 0 }, { 0.49, 0 }, { 0.5, 1 }, { 0.999999, 1 } };
    for (const auto& [r, expected] : oneMicro)
        EXPECT_EQ(fullJitter(us(1), counting(r)), us(expected)) << r;
    EXPECT_EQ(fullJitter(us(1000000), counting(0.999999999)), us(1000000));
    EXPECT_EQ(fullJitter(us(1000000), counting(0.25)), us(250000));
    // A generator outside [0, 1) still gives a delay within the bound.
    EXPECT_EQ(fullJitter(us(10), counting(1.5)), us(10));
    EXPECT_EQ(fullJitter(us(10), counting(-1.0)), us(0));
}

} // namespace
