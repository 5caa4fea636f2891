// The entry network panel on the home page: out of sight until the entry pool has something
// to say, then below the usage rows with its gap.

#include "app/core/cored_traffic_rate.h"
#include "app/egress/screens/entry_network_panel.h"
#include "app/shell/home/home_page.h"
#include "app/shell/navigator.h"

#include "tests/egress/entry_pool_fixture.h"
#include "tests/shell/home/home_test_support.h"
#include "tests/support/fake_airport_service.h"

#include <QLabel>
#include <QPushButton>

namespace {

using namespace entry_pool_fixture;

class HomeEntryNetworkTest : public EntryPoolTest {
protected:
    HomeEntryNetworkTest()
        : rates({})
    {
        useEnglish();
        useLightTheme();
        selection = Json { { "decision", "use_v3" }, { "authenticated_read_actions", { "entry.pool" } } };
        pool->setTunnelActive(false);
        queries.held.insert(QStringLiteral("entry.pool"));
        window.resize(1200, 720);
        navigator = new Navigator(&window);
        navigator->resize(window.size());
    }

    HomePage* makePage(int width)
    {
        window.resize(width, 720);
        navigator->resize(window.size());
        HomePage::Neighbours n;
        n.branding = &airport;
        n.trafficRate = &rates;
        n.latencyFactor = [] { return 1.0; };
        n.entryPool = pool.get();
        HomePageInputs in;
        in.subscription.totalTrafficGiB = 100;
        in.subscription.usedTrafficGiB = 86;
        in.subscription.planActive = true;
        auto* page = new HomePage(std::move(in), n);
        navigator->push(page);
        window.show();
        page->resize(width, 720);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        return page;
    }

    // A recheck answered with a network exit outside mainland China.
    void giveHint()
    {
        Future<EntryNetworkRecheckResult> done = pool->networkRecheck(true);
        Json doc { { "version", "v1" },
            { "pools", { { "pool-a", Json::array({ Json { { "addr", "10.0.0.1" }, { "port", 443 }, { "priority", 1 } } }) } } },
            { "hosts", { { "node.example", "pool-a" } } } };
        doc["ext"]["network"] = Json { { "protocol", "entry-network@1" },
            { "request_id", queries.calls.last().params["network_context"]["request_id"] }, { "policy_enabled", true },
            { "source_region", "non_mainland_cn" }, { "observation", "fresh" }, { "hint_key", "outside_cn" } };
        queries.release(doc);
        ASSERT_TRUE(done.isReady());
        ASSERT_TRUE(pool->hint());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }

    FakeAirportService airport;
    CoredTrafficRate rates;
    QWidget window;
    Navigator* navigator;
};

TEST_F(HomeEntryNetworkTest, ThePanelTakesNoRoomUntilTheEntryPoolHasAHint)
{
    HomePage* page = makePage(480);
    EntryNetworkPanel* panel = page->entryNetworkPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->compact());
    EXPECT_TRUE(page->isAncestorOf(panel));
    EXPECT_FALSE(panel->isVisible());
    QWidget* usage = findKey<QWidget>(page, QStringLiteral("home_traffic_usage_rows"));
    ASSERT_TRUE(usage && usage->isVisible());
    QWidget* part = findKey<QWidget>(page, QStringLiteral("home_route_part"));
    const int idleHeight = part->sizeHint().height();

    giveHint();
    ASSERT_TRUE(panel->isVisible());
    const QWidget* box = findKey<QWidget>(page, QStringLiteral("entry_network_panel"));
    EXPECT_TRUE(box->isVisible());
    EXPECT_TRUE(findKey<QLabel>(page, QStringLiteral("entry_network_status"))
                    ->text()
                    .startsWith(QStringLiteral("Your current network exit appears to be outside mainland China.")));
    EXPECT_EQ(findKey<QPushButton>(page, QStringLiteral("entry_network_dismiss"))->text(), QStringLiteral("Got it"));
    // Below the usage rows, 16 apart.
    const int boxTop = box->mapTo(part, QPoint(0, 0)).y();
    const int usageBottom = usage->mapTo(part, QPoint(0, usage->height())).y();
    EXPECT_EQ(boxTop - usageBottom, 16);
    EXPECT_EQ(part->sizeHint().height(), idleHeight + 16 + box->sizeHint().height());

    tapWidget(findKey<QPushButton>(page, QStringLiteral("entry_network_dismiss")));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    EXPECT_FALSE(pool->hint());
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(part->sizeHint().height(), idleHeight) << "the gap goes with the panel";
}

TEST_F(HomeEntryNetworkTest, ARebuiltPageShowsTheHintItFinds)
{
    giveHint();
    HomePage* page = makePage(1200);
    EXPECT_TRUE(page->entryNetworkPanel()->isVisible());
    EntryNetworkPanel* before = page->entryNetworkPanel();
    page->resize(800, 720); // across a breakpoint: the content is built anew
    QCoreApplication::sendPostedEvents(); // the new content shows from the event loop
    ASSERT_NE(page->entryNetworkPanel(), nullptr);
    EXPECT_NE(page->entryNetworkPanel(), before);
    EXPECT_TRUE(page->entryNetworkPanel()->isVisible());
}

} // namespace
