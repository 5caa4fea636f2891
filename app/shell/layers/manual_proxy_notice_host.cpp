#include "app/shell/layers/manual_proxy_notice_host.h"

#include "app/shell/app_overlay.h"
#include "app/shell/layers/layer_banners.h"
#include "app/shell/overlay_entry.h"

ManualProxyNoticeHost::ManualProxyNoticeHost(
    AppOverlay* overlay, CoreStateSource* core, std::function<bool()> isChinese, Duration recheck, QObject* parent)
    : QObject(parent)
    , m_overlay(overlay)
    , m_core(core)
    , m_isChinese(std::move(isChinese))
    , m_recheck(recheck)
{
}

ManualProxyNoticeHost::~ManualProxyNoticeHost()
{
    m_timer.cancel();
    for (const auto& c : std::as_const(m_subscriptions))
        disconnect(c);
    removeEntry();
}

void ManualProxyNoticeHost::start()
{
    if (!m_overlay || !m_core || !m_subscriptions.isEmpty())
        return;
    m_subscriptions << connect(m_core, &CoreStateSource::failClosedChanged, this, &ManualProxyNoticeHost::evaluate);
    m_subscriptions << connect(m_core, &CoreStateSource::runningChanged, this, &ManualProxyNoticeHost::activate);
    activate(m_core->running());
}

void ManualProxyNoticeHost::activate(bool running)
{
    if (!running) {
        m_timer.cancel();
        m_shown = false;
        removeEntry();
        return;
    }
    evaluate();
    if (!m_timer.isActive())
        m_timer = Clock::instance().periodic(m_recheck, this, [this] { evaluate(); });
}

void ManualProxyNoticeHost::evaluate()
{
    if (!m_overlay || !m_core)
        return;
    const bool wanted = m_core->systemProxyDegraded() && !m_core->failClosed();
    if (wanted != m_shown) {
        m_shown = wanted;
        if (!wanted) {
            removeEntry();
            return;
        }
        m_entry = new OverlayEntry(
            [this](QWidget* parent) {
                const bool running = m_core && m_core->running();
                std::optional<int> http, socks;
                if (running) {
                    http = m_core->httpPort();
                    socks = m_core->socksPort();
                }
                return makeManualProxyNotice(
                    m_isChinese && m_isChinese(), http, socks, m_core ? m_core->systemProxyDegradedReason() : std::nullopt, parent);
            },
            OverlayEntry::topBar());
        m_entry->setObjectName(QStringLiteral("manual_proxy_notice_entry"));
        m_overlay->insert(m_entry);
        return;
    }
    if (wanted && m_entry)
        m_entry->rebuild();
}

void ManualProxyNoticeHost::retranslate()
{
    if (m_entry)
        m_entry->rebuild();
}

void ManualProxyNoticeHost::removeEntry()
{
    AppOverlay::discard(m_overlay, m_entry);
}
