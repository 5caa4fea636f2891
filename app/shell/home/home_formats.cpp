#include "app/shell/home/home_formats.h"

#include "app/runtime/data_size.h"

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
    return formatDataRate(x * kBytesPerMiB);
}

QString formatByteRate(double value)
{
    return formatDataRate(value);
}
