// What the running client does with the core interface: the core is loaded after the
// first frame, and the app-wide layers read the core service.

#include "tests/core/kiln_core_service_test_support.h"

#include "app/core/core_host.h"
#include "app/core/core_startup.h"
#include "app/presenters/kiln_core_state_source.h"
#include "app/startup/widgets/application_view.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QWidget>

namespace {

TEST(CoreStartupTest, ResolvesTheHostModeAndLoadsTheCore)
{
    CoreInstall core;
    AppLogCapture log;
    const QString path = core.install(QStringLiteral(ZYNCORE_PATH));
    auto bindings = core.bindings({ CoreInstall::digestOf(path) });
    BinaryMessenger messenger;
    CoreHost host(messenger);
    Future<void> started = startCoreInterface(host, *bindings);
    ASSERT_TRUE(waitUntilReady(started));
    EXPECT_FALSE(started.hasError());
    EXPECT_TRUE(bindings->isInitialized());

    // Without a core the start still completes; the next use searches again.
    CoreInstall empty;
    auto none = empty.bindings({});
    Future<void> tolerated = startCoreInterface(host, *none);
    ASSERT_TRUE(waitUntilReady(tolerated));
    EXPECT_FALSE(tolerated.hasError());
    EXPECT_FALSE(none->isInitialized());
}

TEST(CoreStartupTest, TheClientLoadsTheCoreAfterItsFirstFrame)
{
    AppLogCapture log;
    QWidget host;
    QWidget* view = createApplicationView(&host, {});
    ASSERT_NE(view, nullptr);
    log.listen(); // the entry switched console printing off
    EXPECT_FALSE(log.contains(QStringLiteral("[ZynCore] Searching for libzyncore.so")));
    // The test program has no core beside it: the search runs and finds nothing.
    ASSERT_TRUE(KilnCoreServiceTest::waitFor([&log] {
        return log.contains(QStringLiteral("[ZynCore] Library not found in any search path"));
    })) << log.dump().toStdString();
    EXPECT_TRUE(KilnFfiBindings::instanceExists());
    delete view;
}

class CoreStateSourceTest : public KilnCoreServiceTest { };

TEST_F(CoreStateSourceTest, TheLayersReadTheCoreServiceAndHearItsChanges)
{
    makeService(Core::absent);
    int disconnects = 0;
    KilnCoreStateSource source(*service, [&disconnects] { ++disconnects; });
    QSignalSpy failClosed(&source, &CoreStateSource::failClosedChanged);
    QSignalSpy reconnecting(&source, &CoreStateSource::recoveryReconnectingChanged);
    QSignalSpy running(&source, &CoreStateSource::runningChanged);
    service->setFailClosed(true);
    service->setConnecting(true);
    service->setConnected(true);
    EXPECT_EQ(failClosed.count(), 1);
    EXPECT_EQ(reconnecting.count(), 1);
    EXPECT_EQ(running.count(), 1);
    EXPECT_TRUE(source.failClosed());
    EXPECT_TRUE(source.recoveryReconnecting());
    EXPECT_TRUE(source.running());
    service->markSystemProxyDegraded(QStringLiteral("system proxy observation=drifted"));
    service->lockListenerPorts(service->socksPort(), 31081);
    EXPECT_TRUE(source.systemProxyDegraded());
    EXPECT_EQ(source.systemProxyDegradedReason(), QStringLiteral("system proxy observation=drifted"));
    EXPECT_EQ(source.httpPort(), 31081);
    EXPECT_EQ(source.socksPort(), 21080);
    source.disconnectByUser();
    EXPECT_EQ(disconnects, 1);
}

} // namespace
