#pragma once

// The figures of the profile page, made from what the session cache and the service report:
// traffic in GiB, plan state, expiry date and the device counts, with their display texts.

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <optional>

// "512 MB" below 1 GiB, "1.3 GB" below 1024 GiB, "2.0 TB" from there.
QString formatTrafficGiB(double gib);

// The local calendar date of a Unix time as yyyy-MM-dd; none below 1.
std::optional<QString> profileExpiryText(qint64 expiresUnixSeconds, const QTimeZone& zone);

// The usage bar's fraction (0 to 1) and its percentage text ("37%"); 0 without a total.
double trafficUsageFraction(double usedGiB, double totalGiB);
QString trafficUsagePercent(double usedGiB, double totalGiB);

// "¥" amount with exactly two decimals.
QString profileBalanceAmount(double yuan);
