#include "app/runtime/data_size.h"

#include <cmath>

namespace {

// Rounds to the decimals the size of the number allows and drops the zeros that say nothing.
QString significant(double value)
{
    const int decimals = value < 10 ? 2 : value < 100 ? 1 : 0;
    QString text = QString::number(value, 'f', decimals);
    if (text.contains(u'.')) {
        while (text.endsWith(u'0'))
            text.chop(1);
        if (text.endsWith(u'.'))
            text.chop(1);
    }
    return text;
}

} // namespace

QString formatDataSize(double bytes)
{
    if (!(bytes > 0) || !std::isfinite(bytes))
        return QStringLiteral("0 B");
    if (std::round(bytes) < 1024)
        return QString::number(std::round(bytes), 'f', 0) + QStringLiteral(" B");
    static const char* const units[] = { "KB", "MB", "GB", "TB" };
    double value = bytes / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return significant(value) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString formatDataRate(double bytesPerSecond)
{
    return formatDataSize(bytesPerSecond) + QStringLiteral("/s");
}
