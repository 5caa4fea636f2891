#include "app/shell/layers/layer_banners.h"

#include "app/shell/kit/app_icons.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/paired_texts.h"
#include "app/shell/layers/manual_proxy_notice.h"
#include "app/shell/layers/status_bar_banner.h"

namespace {

const AppLocalizations& layerBannersTexts(bool chinese)
{
    return pairedTexts(chinese);
}

} // namespace

QWidget* makeConnectionLostBanner(bool chinese, QWidget* parent)
{
    StatusBarBanner::Setup setup;
    setup.key = QStringLiteral("connection_lost_banner");
    setup.fill = 0xFF2B2F36;
    setup.title = layerBannersTexts(chinese).connectionLostReconnecting();
    setup.spinner = true;
    return new StatusBarBanner(setup, parent);
}

QWidget* makeKillSwitchOverlay(bool chinese, std::function<void()> disconnect, QWidget* parent)
{
    StatusBarBanner::Setup setup;
    setup.key = QStringLiteral("kill_switch_overlay");
    setup.fill = 0xFFDC2626;
    setup.title = layerBannersTexts(chinese).killSwitchActive();
    setup.body = layerBannersTexts(chinese).vpnDroppedAllTrafficIs();
    setup.icon = AppIcon::warning;
    setup.bodyColor = 0xB3FFFFFF; // dimmed white
    setup.bodySize = 12;
    setup.actionLabel = layerBannersTexts(chinese).disconnectGoOnline();
    setup.actionKey = QStringLiteral("kill_switch_overlay_disconnect");
    setup.action = std::move(disconnect);
    return new StatusBarBanner(setup, parent);
}

QWidget* makeManualProxyNotice(
    bool chinese, std::optional<int> httpPort, std::optional<int> socksPort, const std::optional<QString>& reason, QWidget* parent)
{
    return new ManualProxyNotice(chinese, httpPort, socksPort, reason, parent);
}
