#include "app/presenters/connection_history_texts.h"

#include "app/runtime/data_size.h"

#include <QStringList>

#include <cmath>

QString ConnectionHistoryTexts::sizeText(double mb)
{
    // The history stores MiB; what it shows reads as every other amount does.
    return formatDataSize(mb * kBytesPerMiB);
}

QString ConnectionHistoryTexts::dateText(const ConnectionHistoryEntry& entry)
{
    return entry.endedAt.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QString ConnectionHistoryTexts::durationText(qint64 s)
{
    const qint64 h = s / 3600;
    const qint64 m = (s % 3600) / 60;
    const qint64 r = s % 60;
    if (h == 0 && m == 0)
        return QStringLiteral("%1s").arg(r);
    if (h == 0)
        return QStringLiteral("%1m %2s").arg(m).arg(r);
    return QStringLiteral("%1h %2m %3s").arg(h).arg(m).arg(r);
}

QString ConnectionHistoryTexts::serverText(const ConnectionHistoryEntry& entry)
{
    return entry.server.value_or(QString()) + QLatin1Char(':') + QString::number(entry.port.value_or(0));
}

QString ConnectionHistoryTexts::sessionLogText(const ConnectionHistoryEntry& entry)
{
    const QString date = dateText(entry);
    QString text = QLatin1Char('[') + date + QStringLiteral("] Session started\n");
    text += QStringLiteral("  Node: ") + entry.nodeName + QLatin1Char('\n');
    if (entry.server)
        text += QStringLiteral("  Server: ") + serverText(entry) + QLatin1Char('\n');
    if (entry.protocol)
        text += QStringLiteral("  Protocol: ") + *entry.protocol + QLatin1Char('\n');
    if (entry.network)
        text += QStringLiteral("  Transport: ") + *entry.network + QLatin1Char('\n');
    if (entry.durationSeconds > 0)
        text += QStringLiteral("  Duration: ") + durationText(entry.durationSeconds) + QLatin1Char('\n');
    text += QStringLiteral("  Upload: ") + sizeText(entry.uploadMb) + QLatin1Char('\n');
    text += QStringLiteral("  Download: ") + sizeText(entry.downloadMb) + QLatin1Char('\n');
    text += QStringLiteral("  Total: ") + sizeText(entry.uploadMb + entry.downloadMb) + QLatin1Char('\n');
    text += QLatin1Char('[') + date + QStringLiteral("] Session ended\n");
    return text.trimmed();
}

QString ConnectionHistoryTexts::accessedDomainsText(const ConnectionHistoryEntry& entry)
{
    if (!entry.accessLog)
        return QString();
    QStringList lines;
    for (const Json& item : *entry.accessLog) {
        const Json dest = item.value("dest", Json());
        const QString destination = dest.is_string() ? toQString(dest.get<std::string>()) : QString();
        if (destination.isEmpty())
            continue;
        const Json out = item.value("out", Json());
        const QString line = destination + QStringLiteral(" -> ") + (out.is_string() ? toQString(out.get<std::string>()) : QString());
        const Json ts = item.value("ts", Json());
        if (ts.is_number() && ts.get<double>() > 0) {
            const QDateTime at = QDateTime::fromSecsSinceEpoch(qint64(std::floor(ts.get<double>()))).toLocalTime();
            lines << QLatin1Char('[') + at.toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("] ") + line;
        } else {
            lines << line;
        }
    }
    return lines.join(QLatin1Char('\n')).trimmed();
}

QString ConnectionHistoryTexts::fullText(const ConnectionHistoryEntry& entry)
{
    const QString domains = accessedDomainsText(entry);
    QString text = sessionLogText(entry);
    if (!domains.isEmpty())
        text += QStringLiteral("\n\n--- Accessed Domains ---\n") + domains;
    return text;
}
