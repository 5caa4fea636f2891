#include "app/presenters/settings/profile_figures.h"

#include "app/runtime/data_size.h"

#include <QTimeZone>

#include <cmath>

QString formatTrafficGiB(double gib)
{
    return formatDataSize(gib * kBytesPerGiB);
}

std::optional<QString> profileExpiryText(qint64 expiresUnixSeconds, const QTimeZone& zone)
{
    if (expiresUnixSeconds < 1)
        return std::nullopt;
    return QDateTime::fromSecsSinceEpoch(expiresUnixSeconds, zone).date().toString(QStringLiteral("yyyy-MM-dd"));
}

double trafficUsageFraction(double usedGiB, double totalGiB)
{
    if (!(totalGiB > 0) || !std::isfinite(usedGiB))
        return 0;
    return qBound(0.0, usedGiB / totalGiB, 1.0);
}

QString trafficUsagePercent(double usedGiB, double totalGiB)
{
    return QString::number(std::lround(trafficUsageFraction(usedGiB, totalGiB) * 100)) + QLatin1Char('%');
}

QString profileBalanceAmount(double yuan)
{
    return QString::number(yuan, 'f', 2);
}
