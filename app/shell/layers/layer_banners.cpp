#include "app/shell/layers/layer_banners.h"

#include "app/shell/kit/app_icons.h"
#include "app/shell/layers/manual_proxy_notice.h"
#include "app/shell/layers/status_bar_banner.h"

QWidget* makeConnectionLostBanner(bool chinese, QWidget* parent)
{
    StatusBarBanner::Setup setup;
    setup.key = QStringLiteral("connection_lost_banner");
    setup.fill = 0xFF2B2F36;
    setup.title = chinese ? QStringLiteral("连接已断开，正在自动重连…") : QStringLiteral("Connection lost, reconnecting…");
    setup.spinner = true;
    return new StatusBarBanner(setup, parent);
}

QWidget* makeKillSwitchOverlay(bool chinese, std::function<void()> disconnect, QWidget* parent)
{
    StatusBarBanner::Setup setup;
    setup.key = QStringLiteral("kill_switch_overlay");
    setup.fill = 0xFFDC2626;
    setup.title = chinese ? QStringLiteral("断网保护已启用") : QStringLiteral("Kill switch active");
    setup.body = chinese ? QStringLiteral("VPN 连接已断开。为防止 IP / 流量泄漏，所有联网已被阻断，正在自动重连…")
                         : QStringLiteral("VPN dropped. All traffic is blocked to prevent leaks while reconnecting…");
    setup.icon = AppIcon::warning;
    setup.bodyColor = 0xB3FFFFFF; // dimmed white
    setup.bodySize = 12;
    setup.actionLabel = chinese ? QStringLiteral("断开并恢复上网") : QStringLiteral("Disconnect (go online)");
    setup.actionKey = QStringLiteral("kill_switch_overlay_disconnect");
    setup.action = std::move(disconnect);
    return new StatusBarBanner(setup, parent);
}

QWidget* makeManualProxyNotice(
    bool chinese, std::optional<int> httpPort, std::optional<int> socksPort, const std::optional<QString>& reason, QWidget* parent)
{
    return new ManualProxyNotice(chinese, httpPort, socksPort, reason, parent);
}
