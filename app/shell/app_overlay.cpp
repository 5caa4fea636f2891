#include "app/shell/app_overlay.h"

#include "app/shell/overlay_entry.h"

#include <QEvent>
#include <QWidget>

AppOverlay::AppOverlay(QWidget* host)
    : QObject(host)
    , m_host(host)
{
    setObjectName(QStringLiteral("app_overlay"));
    host->installEventFilter(this);
}

AppOverlay::~AppOverlay()
{
    for (const auto& entry : std::as_const(m_entries))
        if (entry)
            entry->m_mounted = false;
}

void AppOverlay::insert(OverlayEntry* entry)
{
    if (!entry)
        return;
    m_entries.removeAll(entry);
    m_entries.append(entry);
    entry->m_mounted = true;
    if (entry->parentWidget() != m_host)
        entry->setParent(m_host);
    entry->place(m_host->rect());
    entry->show();
    relayout();
    emit entriesChanged();
}

void AppOverlay::remove(OverlayEntry* entry)
{
    if (!entry || !m_entries.removeAll(entry))
        return;
    entry->m_mounted = false;
    entry->hide();
    emit entriesChanged();
}

void AppOverlay::discard(AppOverlay* overlay, QPointer<OverlayEntry>& entry)
{
    if (!entry)
        return;
    if (overlay)
        overlay->remove(entry);
    entry->deleteLater();
    entry = nullptr;
}

bool AppOverlay::contains(const OverlayEntry* entry) const
{
    for (const auto& e : m_entries)
        if (e == entry)
            return true;
    return false;
}

QList<OverlayEntry*> AppOverlay::entries() const
{
    QList<OverlayEntry*> list;
    for (const auto& e : m_entries)
        if (e)
            list.append(e);
    return list;
}

void AppOverlay::relayout()
{
    m_entries.removeAll(nullptr);
    for (const auto& entry : std::as_const(m_entries)) {
        entry->place(m_host->rect());
        entry->raise();
    }
}

AppOverlay* AppOverlay::of(const QWidget* widget)
{
    for (const QWidget* w = widget; w; w = w->parentWidget())
        if (auto* overlay = w->findChild<AppOverlay*>(QString(), Qt::FindDirectChildrenOnly))
            return overlay;
    return nullptr;
}

bool AppOverlay::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_host && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
        relayout();
    return QObject::eventFilter(watched, event);
}
