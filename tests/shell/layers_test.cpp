#include "app/shell/app_overlay.h"
#include "app/shell/layers/connection_lost_banner_host.h"
#include "app/shell/layers/kill_switch_banner_host.h"
#include "app/shell/layers/kill_switch_overlay_host.h"
#include "app/shell/layers/layer_banners.h"
#include "app/shell/layers/manual_proxy_notice.h"
#include "app/shell/layers/manual_proxy_notice_host.h"

#include "tests/support/fake_bundle_runtime.h"
#include "tests/support/fake_core_service.h"
#include "tests/support/fixtures.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {
class LayersTest : public VirtualTimeTest {
protected:
    LayersTest()
    {
        host.resize(800, 600);
        overlay = new AppOverlay(&host);
    }

    QStringList entryNames() const
    {
        QStringList names;
        for (OverlayEntry* e : overlay->entries())
            names << e->objectName();
        return names;
    }

    QString labelText(const QString& key) const
    {
        auto* label = host.findChild<QLabel*>(key);
        return label ? label->text() : QString();
    }

    std::function<bool()> english = [] { return false; };
    QWidget host;
    QWidget child;
    AppOverlay* overlay;
    FakeCoreService core;
    FakeBundleRuntime bundles;
};
} // namespace

TEST_F(LayersTest, SecondEngagedEventMovesTheNoticeToTopWithTheNewPolicy)
{
    KillSwitchBannerHost paused(overlay, &bundles, english, &child);
    ConnectionLostBannerHost lost(overlay, &core, english);
    paused.start();
    lost.start();

    bundles.engage(QStringLiteral("ks-1"), QStringLiteral("Maintenance"));
    ASSERT_TRUE(paused.isShown());
    EXPECT_TRUE(labelText(QStringLiteral("kill_switch_banner_body")).contains(QStringLiteral("Maintenance")));
    EXPECT_FALSE(child.isEnabled());

    // A banner inserted later lands on top, then the notice moves above it within a second.
    core.setRecoveryReconnecting(true);
    EXPECT_EQ(entryNames().last(), QStringLiteral("connection_lost_banner_entry"));
    advance(1000ms);
    EXPECT_EQ(entryNames(), (QStringList { QStringLiteral("connection_lost_banner_entry"), QStringLiteral("kill_switch_banner_entry") }));

    core.setRecoveryReconnecting(false);
    core.setRecoveryReconnecting(true);
    bundles.engage(QStringLiteral("ks-2"), QStringLiteral("Abuse"));
    EXPECT_EQ(entryNames().last(), QStringLiteral("kill_switch_banner_entry"));
    EXPECT_EQ(entryNames().count(QStringLiteral("kill_switch_banner_entry")), 1);
    EXPECT_EQ(labelText(QStringLiteral("kill_switch_banner_body")), QStringLiteral("Abuse"));
    EXPECT_EQ(labelText(QStringLiteral("kill_switch_banner_switch_id")), QStringLiteral("Incident ID: ks-2"));

    bundles.release();
    EXPECT_FALSE(paused.isShown());
    EXPECT_EQ(entryNames(), QStringList { QStringLiteral("connection_lost_banner_entry") });
    EXPECT_TRUE(child.isEnabled());
}

TEST_F(LayersTest, AKillSwitchEngagedBeforeTheLayerStartsIsShownWhenItStarts)
{
    // The confirmed journal can engage the switch before the first frame; no later event comes.
    bundles.engage(QStringLiteral("ks-journal"), QStringLiteral("Paused from the journal"));
    KillSwitchBannerHost paused(overlay, &bundles, english, &child);
    EXPECT_FALSE(paused.isShown());
    paused.start();
    ASSERT_TRUE(paused.isShown());
    EXPECT_EQ(labelText(QStringLiteral("kill_switch_banner_body")), QStringLiteral("Paused from the journal"));
    EXPECT_EQ(labelText(QStringLiteral("kill_switch_banner_switch_id")), QStringLiteral("Incident ID: ks-journal"));
    EXPECT_FALSE(child.isEnabled());
    bundles.release();
    EXPECT_FALSE(paused.isShown());
    EXPECT_TRUE(child.isEnabled());

    // Released before the start: nothing to show.
    KillSwitchBannerHost later(overlay, &bundles, english, &child);
    later.start();
    EXPECT_FALSE(later.isShown());
    EXPECT_TRUE(entryNames().isEmpty());
}

TEST_F(LayersTest, FailClosedTakesPrecedenceOverTheConnectionLostBanner)
{
    KillSwitchOverlayHost blocked(overlay, &core, english);
    ConnectionLostBannerHost lost(overlay, &core, english);
    blocked.start();
    lost.start();

    core.setRecoveryReconnecting(true);
    EXPECT_EQ(entryNames(), QStringList { QStringLiteral("connection_lost_banner_entry") });
    core.setFailClosed(true);
    EXPECT_EQ(entryNames(), QStringList { QStringLiteral("kill_switch_overlay_entry") });
    core.setFailClosed(false);
    EXPECT_EQ(entryNames(), QStringList { QStringLiteral("connection_lost_banner_entry") });

    // The way back online is the user's disconnect.
    core.setFailClosed(true);
    auto* button = host.findChild<QPushButton*>(QStringLiteral("kill_switch_overlay_disconnect"));
    ASSERT_NE(button, nullptr);
    button->click();
    EXPECT_EQ(core.disconnectCalls, 1);
    EXPECT_TRUE(entryNames().isEmpty());
}

TEST_F(LayersTest, FailClosedAtStartShowsTheOverlayAtOnce)
{
    core.setFailClosed(true);
    KillSwitchOverlayHost blocked(overlay, &core, english);
    EXPECT_TRUE(entryNames().isEmpty());
    blocked.start();
    EXPECT_EQ(entryNames(), QStringList { QStringLiteral("kill_switch_overlay_entry") });
}

TEST_F(LayersTest, ManualProxyNoticeFollowsTheWatchdogWhileConnected)
{
    ManualProxyNoticeHost notice(overlay, &core, english, 2s);
    notice.start();
    core.setRunning(true);
    core.setSystemProxyDegraded(true, QStringLiteral("system proxy observation=overridden"));
    EXPECT_FALSE(notice.isShown());
    advance(2000ms);
    ASSERT_TRUE(notice.isShown());
    EXPECT_EQ(labelText(QStringLiteral("manual_proxy_notice_title")), QStringLiteral("Connected — manual proxy setup needed"));
    EXPECT_EQ(labelText(QStringLiteral("manual_proxy_notice_body")),
        QStringLiteral("System proxy is inactive or could not be verified. Connections are retained. Set your app proxy manually: "
                       "HTTP 127.0.0.1:21081 · SOCKS 127.0.0.1:21080"));
    EXPECT_EQ(labelText(QStringLiteral("manual_proxy_notice_reason")), QStringLiteral("Reason: system proxy observation=overridden"));

    // Rebuilt on each recheck with the current ports.
    core.setPorts(9000, 9001);
    advance(2000ms);
    EXPECT_TRUE(
        labelText(QStringLiteral("manual_proxy_notice_body")).contains(QStringLiteral("HTTP 127.0.0.1:9000 · SOCKS 127.0.0.1:9001")));

    core.setFailClosed(true);
    EXPECT_FALSE(notice.isShown());
    core.setFailClosed(false);
    core.setSystemProxyDegraded(true);
    EXPECT_TRUE(notice.isShown());

    // Disconnecting removes it at once; a reconnect clears the report, so it stays away.
    core.setRunning(false);
    EXPECT_FALSE(notice.isShown());
    EXPECT_TRUE(entryNames().isEmpty());
    core.setRunning(true);
    advance(4000ms);
    EXPECT_FALSE(notice.isShown());
    core.setSystemProxyDegraded(true);
    advance(2000ms);
    EXPECT_TRUE(notice.isShown());
}

TEST_F(LayersTest, NoticeTextsByLocaleAndPorts)
{
    EXPECT_EQ(ManualProxyNotice::title(true), QStringLiteral("已连接，需手动设置代理"));
    EXPECT_EQ(ManualProxyNotice::body(true, std::nullopt, std::nullopt),
        QStringLiteral("系统代理未生效或暂时无法确认，现有连接已保留。请检查浏览器/应用代理设置"));
    EXPECT_EQ(ManualProxyNotice::body(false, std::nullopt, 21080),
        QStringLiteral(
            "System proxy is inactive or could not be verified. Existing connections are retained. Please check your app proxy settings."));
    EXPECT_EQ(ManualProxyNotice::body(true, 21081, 21080),
        QStringLiteral("系统代理未生效或暂时无法确认，现有连接已保留。请手动设置代理：HTTP 127.0.0.1:21081 · SOCKS 127.0.0.1:21080"));
    EXPECT_EQ(ManualProxyNotice::body(false, 1, std::nullopt),
        QStringLiteral(
            "System proxy is inactive or could not be verified. Connections are retained. Set your app proxy manually: HTTP 127.0.0.1:1"));
    EXPECT_EQ(ManualProxyNotice::reasonLine(true, QStringLiteral("  x ")), QStringLiteral("原因：x"));
    EXPECT_EQ(ManualProxyNotice::reasonLine(false, QStringLiteral("   ")), std::nullopt);
    EXPECT_EQ(ManualProxyNotice::reasonLine(false, std::nullopt), std::nullopt);

    // A blank reason gives no reason line; the card is amber with the information icon.
    ManualProxyNotice notice(false, 21081, 21080, QStringLiteral("  "));
    EXPECT_EQ(notice.findChild<QLabel*>(QStringLiteral("manual_proxy_notice_reason")), nullptr);
    EXPECT_NE(notice.findChild<QWidget*>(QStringLiteral("manual_proxy_notice_icon")), nullptr);
    EXPECT_EQ(ManualProxyNotice::kFill, 0xFFB37B00u);
}

TEST_F(LayersTest, HostsWithoutAnOverlayDoNothing)
{
    KillSwitchBannerHost paused(nullptr, &bundles, english, &child);
    ManualProxyNoticeHost notice(nullptr, &core, english, 2s);
    ConnectionLostBannerHost lost(nullptr, &core, english);
    paused.start();
    notice.start();
    lost.start();
    bundles.engage(QStringLiteral("ks"), QStringLiteral("m"));
    core.setRunning(true);
    core.setSystemProxyDegraded(true);
    core.setRecoveryReconnecting(true);
    advance(5000ms);
    EXPECT_FALSE(paused.isShown());
    EXPECT_FALSE(notice.isShown());
    EXPECT_EQ(lost.entry(), nullptr);
    EXPECT_TRUE(child.isEnabled());
}

TEST_F(LayersTest, DisposingTheServicePausedHostGivesTheRoutesBack)
{
    auto paused = std::make_unique<KillSwitchBannerHost>(overlay, &bundles, english, &child);
    paused->start();
    bundles.engage(QStringLiteral("ks-1"), QStringLiteral("Maintenance"));
    ASSERT_FALSE(child.isEnabled());
    paused.reset();
    EXPECT_TRUE(entryNames().isEmpty());
    EXPECT_TRUE(child.isEnabled());
    advance(3000ms); // no re-raise after disposal
    EXPECT_TRUE(entryNames().isEmpty());
}
