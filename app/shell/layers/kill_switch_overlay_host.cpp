#include "app/shell/layers/kill_switch_overlay_host.h"

#include "app/shell/app_overlay.h"
#include "app/shell/layers/layer_banners.h"
#include "app/shell/overlay_entry.h"

KillSwitchOverlayHost::KillSwitchOverlayHost(AppOverlay* overlay, CoreStateSource* core, std::function<bool()> isChinese, QObject* parent)
    : QObject(parent)
    , m_overlay(overlay)
    , m_core(core)
    , m_isChinese(std::move(isChinese))
{
}

KillSwitchOverlayHost::~KillSwitchOverlayHost()
{
    disconnect(m_subscription);
    removeEntry();
}

void KillSwitchOverlayHost::start()
{
    if (!m_overlay || !m_core || m_subscription)
        return;
    m_subscription = connect(m_core, &CoreStateSource::failClosedChanged, this, &KillSwitchOverlayHost::onFailClosed);
    if (m_core->failClosed())
        onFailClosed(true);
}

void KillSwitchOverlayHost::onFailClosed(bool failClosed)
{
    if (!m_overlay)
        return;
    if (!failClosed) {
        removeEntry();
        return;
    }
    if (m_entry)
        return;
    m_entry = new OverlayEntry(
        [this](QWidget* parent) {
            QPointer<CoreStateSource> core = m_core;
            return makeKillSwitchOverlay(
                m_isChinese && m_isChinese(),
                [core] {
                    if (core)
                        core->disconnectByUser();
                },
                parent);
        },
        OverlayEntry::topBar());
    m_entry->setObjectName(QStringLiteral("kill_switch_overlay_entry"));
    m_overlay->insert(m_entry);
}

void KillSwitchOverlayHost::removeEntry()
{
    AppOverlay::discard(m_overlay, m_entry);
}
