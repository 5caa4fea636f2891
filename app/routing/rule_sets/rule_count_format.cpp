#include "app/routing/rule_sets/rule_count_format.h"

#include "app/runtime/data_size.h"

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
    return formatDataSize(double(bytes));
}
