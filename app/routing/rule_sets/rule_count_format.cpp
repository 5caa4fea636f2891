#include "app/routing/rule_sets/rule_count_format.h"

QString formatCompactCount(qint64 count)
{
    if (count < 1000)
        return QString::number(count);
    if (count < 1000000)
        return QString::number(double(count) / 1000.0, 'f', 1) + QLatin1Char('k');
    return QString::number(double(count) / 1000000.0, 'f', 2) + QLatin1Char('M');
}

QString formatRuleSize(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1048576)
        return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
    return QString::number(double(bytes) / 1048576.0, 'f', 2) + QStringLiteral(" MB");
}
