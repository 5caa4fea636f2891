#include "app/pages/rules/detail/rule_detail_formats.h"

#include <QDateTime>

QString formatCompactCount(qint64 count)
{
    if (count < 1000)
        return QString::number(count);
    if (count > 999999)
        return QString::number(double(count) / 1000000.0, 'f', 2) + QLatin1Char('M');
    return QString::number(double(count) / 1000.0, 'f', 1) + QLatin1Char('k');
}

QString formatBlobSize(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes > 1048575)
        return QString::number(double(bytes) / 1048576.0, 'f', 2) + QStringLiteral(" MB");
    return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
}

QString formatRuleTime(qint64 seconds)
{
    if (seconds < 1)
        return QStringLiteral("—");
    return QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}
