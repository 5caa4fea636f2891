#include "app/shell/home/home_formats.h"

#include <cmath>

namespace {
QString twoDigits(qint64 value)
{
    return QString::number(value).rightJustified(2, u'0');
}
} // namespace

QString formatUptime(qint64 seconds)
{
    const qint64 s = std::max<qint64>(seconds, 0);
    return twoDigits(s / 3600) + u':' + twoDigits((s % 3600) / 60) + u':' + twoDigits(s % 60);
}

QString formatTrafficRate(double x)
{
    if (!(x > 0))
        return QStringLiteral("0 B/s");
    if (x * 1024 < 1)
        return QString::number(x * 1048576, 'f', 0) + QStringLiteral(" B/s");
    if (x >= 1)
        return QString::number(x, 'f', 1) + QStringLiteral(" MB/s");
    return QString::number(x * 1024, 'f', 0) + QStringLiteral(" KB/s");
}

QString formatByteRate(double value)
{
    if (!(value >= 1024))
        return QString::number(std::max(value, 0.0), 'f', 0) + QStringLiteral(" B/s");
    if (value < 1048576)
        return QString::number(value / 1024, 'f', 0) + QStringLiteral(" KB/s");
    return QString::number(value / 1048576, 'f', 1) + QStringLiteral(" MB/s");
}
