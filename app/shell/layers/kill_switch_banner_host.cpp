#include "app/shell/layers/kill_switch_banner_host.h"

#include "app/shell/app_overlay.h"
#include "app/shell/layers/kill_switch_banner.h"
#include "app/shell/overlay_entry.h"

KillSwitchBannerHost::KillSwitchBannerHost(
    AppOverlay* overlay, KillSwitchSource* source, std::function<bool()> isChinese, QWidget* child, QObject* parent)
    : QObject(parent)
    , m_overlay(overlay)
    , m_source(source)
    , m_isChinese(std::move(isChinese))
    , m_child(child)
{
}

KillSwitchBannerHost::~KillSwitchBannerHost()
{
    disconnect(m_subscription);
    m_timer.cancel();
    removeEntry();
    // The routes outlive the host: they must not stay shut off behind a notice that is gone.
    if (m_shown && m_child)
        m_child->setEnabled(true);
}

void KillSwitchBannerHost::start()
{
    if (!m_overlay || !m_source || m_subscription)
        return;
    m_subscription = connect(m_source, &KillSwitchSource::killSwitchEvent, this, &KillSwitchBannerHost::onEvent);
    // A switch engaged before the first frame (the confirmed journal at sign-in) sends no
    // further event: it is shown now.
    if (const KillSwitchTransition now = m_source->current(); now.engaged)
        onEvent(now);
}

void KillSwitchBannerHost::onEvent(const KillSwitchTransition& event)
{
    if (!m_overlay)
        return;
    if (!event.engaged) {
        m_timer.cancel();
        removeEntry();
        m_shown = false;
        m_policy.reset();
        if (m_child)
            m_child->setEnabled(true);
        return;
    }
    m_policy = event.policy;
    m_policyChanged = true;
    if (m_entry) {
        reraise();
        return;
    }
    m_entry = new OverlayEntry([this](QWidget* parent) -> QWidget* {
        const bool hint = m_source && m_source->coreUpdateHint();
        return new KillSwitchBanner(m_policy, m_isChinese && m_isChinese(), hint, parent);
    });
    m_policyChanged = false;
    m_entry->setObjectName(QStringLiteral("kill_switch_banner_entry"));
    m_overlay->insert(m_entry);
    m_shown = true;
    // While the notice shows, the routes below take no input and no focus.
    if (m_child)
        m_child->setEnabled(false);
    if (!m_timer.isActive())
        m_timer = Clock::instance().periodic(kReraise, this, [this] { reraise(); });
}

void KillSwitchBannerHost::reraise()
{
    if (!m_overlay || !m_entry)
        return;
    m_overlay->remove(m_entry);
    // Rebuilt only for a newer policy, so the notice keeps its focus between ticks.
    if (m_policyChanged) {
        m_entry->rebuild();
        m_policyChanged = false;
    }
    m_overlay->insert(m_entry);
}

void KillSwitchBannerHost::removeEntry()
{
    AppOverlay::discard(m_overlay, m_entry);
}
