/*
 * Keeps a short list of events in memory, oldest first, and renders it on request: one event as
 * JSON, or the whole trail as text.
 */
#include "app/log/breadcrumbs.h"

#include "app/runtime/clock.h"

#include <QTimeZone>

QString breadcrumbLevelName(BreadcrumbLevel level)
{
    switch (level) {
    case BreadcrumbLevel::info:
        return QStringLiteral("info");
    case BreadcrumbLevel::warning:
        return QStringLiteral("warning");
    case BreadcrumbLevel::error:
        return QStringLiteral("error");
    }
    return QStringLiteral("info");
}

Json Breadcrumb::toJson() const
{
    Json out = Json::object();
    out["t"] = time.toSecsSinceEpoch();
    out["c"] = category.toStdString();
    out["m"] = message.toStdString();
    if (level != BreadcrumbLevel::info)
        out["l"] = breadcrumbLevelName(level).toStdString();
    return out;
}

Breadcrumbs& Breadcrumbs::instance()
{
    static Breadcrumbs* trail = new Breadcrumbs; // lives until exit
    return *trail;
}

void Breadcrumbs::add(const QString& category, const QString& message, BreadcrumbLevel level)
{
    // Room is made before the append, so the list never holds more than 50: the 51st event pushes
    // out the first.
    while (m_items.size() >= kCapacity)
        m_items.removeFirst();
    m_items.append(Breadcrumb { Clock::instance().wallNow().toUTC(), category, message, level });
}

QString Breadcrumbs::format() const
{
    QString text;
    for (const Breadcrumb& crumb : m_items) {
        const QString line = crumb.time.toUTC().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral(" [") + crumb.category
            + QStringLiteral("] ") + crumb.message + QLatin1Char('\n');
        // Only whole lines go in: after 2000 characters a line of 60 would make 2060, past 2048,
        // so the loop ends. As it starts at the oldest, the newest events are the ones left out.
        if (text.size() + line.size() > kFormatLimit)
            break;
        text += line;
    }
    return text;
}
