#include "app/shell/layers/connection_lost_banner_host.h"

#include "app/shell/app_overlay.h"
#include "app/shell/layers/layer_banners.h"
#include "app/shell/overlay_entry.h"

ConnectionLostBannerHost::ConnectionLostBannerHost(
    AppOverlay* overlay, CoreStateSource* core, std::function<bool()> isChinese, QObject* parent)
    : QObject(parent)
    , m_overlay(overlay)
    , m_core(core)
    , m_isChinese(std::move(isChinese))
{
}

ConnectionLostBannerHost::~ConnectionLostBannerHost()
{
    for (const auto& c : std::as_const(m_subscriptions))
        disconnect(c);
    removeEntry();
}

void ConnectionLostBannerHost::start()
{
    if (!m_overlay || !m_core || !m_subscriptions.isEmpty())
        return;
    m_subscriptions << connect(m_core, &CoreStateSource::recoveryReconnectingChanged, this, [this](bool reconnecting) {
        m_lost = reconnecting;
        refresh();
    });
    m_subscriptions << connect(m_core, &CoreStateSource::failClosedChanged, this, &ConnectionLostBannerHost::refresh);
    m_lost = m_core->recoveryReconnecting();
    refresh();
}

void ConnectionLostBannerHost::refresh()
{
    if (!m_overlay || !m_core)
        return;
    if (!m_lost || m_core->failClosed()) {
        removeEntry();
        return;
    }
    if (m_entry)
        return;
    m_entry = new OverlayEntry(
        [this](QWidget* parent) { return makeConnectionLostBanner(m_isChinese && m_isChinese(), parent); }, OverlayEntry::topBar());
    m_entry->setObjectName(QStringLiteral("connection_lost_banner_entry"));
    m_overlay->insert(m_entry);
}

void ConnectionLostBannerHost::retranslate()
{
    if (m_entry)
        m_entry->rebuild();
}

void ConnectionLostBannerHost::removeEntry()
{
    AppOverlay::discard(m_overlay, m_entry);
}
