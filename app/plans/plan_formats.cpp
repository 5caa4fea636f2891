#include "app/plans/plan_formats.h"

#include "app/api/api_exception.h"
#include "app/plans/extract_plan_features.h"
#include "app/plans/order_values.h"
#include "app/runtime/app_error.h"
#include "app/runtime/data_size.h"
#include "app/transport/encrypted_http_errors.h"

#include <QDateTime>
#include <QTimeZone>

#include <algorithm>
#include <cmath>

namespace PlanFormats {

QStringList planCardFeatures(const Plan& plan, const QString& daysSuffix, const QString& devicesSuffix, const QString& speedLabel)
{
    QStringList lines = parsePlanFeatures(plan.content);
    const auto add = [&lines](const QString& line) {
        if (!lines.contains(line))
            lines.append(line);
    };
    if (plan.expire_days && *plan.expire_days > 0)
        add(QString::number(*plan.expire_days) + daysSuffix);
    if (plan.device_limit && *plan.device_limit > 0)
        add(QString::number(*plan.device_limit) + devicesSuffix);
    if (plan.speed_limit_mbps && *plan.speed_limit_mbps > 0)
        add(speedLabel + QStringLiteral(": ") + QString::number(*plan.speed_limit_mbps) + QStringLiteral(" Mbps"));
    return lines;
}

QString priceText(qint64 cents)
{
    if (cents % 100 == 0)
        return QString::number(cents / 100);
    return twoDecimals(double(cents) / 100.0);
}

QString twoDecimals(double amount)
{
    return QString::number(amount, 'f', 2);
}

QString transferText(qint64 gigabytes)
{
    return formatDataSize(double(std::max<qint64>(gigabytes, 0)) * kBytesPerGiB);
}

QString trafficText(double gib)
{
    return formatDataSize(gib * kBytesPerGiB);
}

int planStoreColumns(int width)
{
    if (width >= 900)
        return 3;
    if (width >= 620)
        return 2;
    return 1;
}

int planStoreSpacing(int width)
{
    return width >= 600 ? 16 : 12;
}

int planStoreCardHeight(int columns, int maxFeatureLines)
{
    const int lower = columns <= 1 ? 228 : 240;
    return std::clamp(206 + 34 * std::max(0, maxFeatureLines), lower, 580);
}

QString formatOrderAmount(const Json& totalAmount)
{
    const std::optional<double> amount = lenientAmount(totalAmount);
    if (!amount)
        return QStringLiteral("--");
    return twoDecimals(*amount / 100.0);
}

QString formatOrderTime(const Json& createdAt)
{
    static const QString format = QStringLiteral("yyyy-MM-dd HH:mm");
    if (createdAt.is_null())
        return QStringLiteral("--");
    if (createdAt.is_number_integer()) {
        const qint64 seconds = createdAt.is_number_unsigned() ? qint64(std::min<quint64>(createdAt.get<quint64>(), 8640000000000ULL))
                                                              : createdAt.get<qint64>();
        return QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString(format);
    }
    if (createdAt.is_string()) {
        const QString text = toQString(createdAt.get<std::string>());
        // The fields as written: the zone designator is read but not applied.
        QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
        if (!parsed.isValid())
            parsed = QDateTime::fromString(text, Qt::ISODate);
        if (!parsed.isValid())
            return text;
        return QDateTime(parsed.date(), parsed.time()).toString(format);
    }
    return toQString(compactJsonStd(createdAt));
}

PeriodRole orderPeriodLabel(const Json& period)
{
    if (!period.is_string())
        return PeriodRole::none;
    const QString value = toQString(period.get<std::string>()).trimmed().toLower();
    if (value == QLatin1String("month") || value == QLatin1String("month_price"))
        return PeriodRole::monthly;
    if (value == QLatin1String("quarter") || value == QLatin1String("quarter_price"))
        return PeriodRole::quarterly;
    if (value == QLatin1String("half_year") || value == QLatin1String("half_year_price"))
        return PeriodRole::halfYearly;
    if (value == QLatin1String("year") || value == QLatin1String("year_price"))
        return PeriodRole::yearly;
    if (value == QLatin1String("two_year") || value == QLatin1String("two_year_price"))
        return PeriodRole::twoYears;
    if (value == QLatin1String("three_year") || value == QLatin1String("three_year_price"))
        return PeriodRole::threeYears;
    if (value == QLatin1String("onetime") || value == QLatin1String("onetime_price") || value == QLatin1String("one_time"))
        return PeriodRole::oneTime;
    if (value == QLatin1String("reset") || value == QLatin1String("reset_price"))
        return PeriodRole::reset;
    return PeriodRole::none;
}

PeriodRole checkoutPeriodRole(const QString& key)
{
    if (!key.endsWith(QLatin1String("_price")))
        return PeriodRole::none;
    return orderPeriodLabel(Json(key.toStdString()));
}

LoadErrorRole networkErrorRole(const QString& errorText, LoadErrorRole fallback)
{
    const QString l = errorText.toLower();
    if (l.contains(QLatin1String("timed out")) || l.contains(QLatin1String("timeout")))
        return LoadErrorRole::timeout;
    for (const char* word : { "failed host lookup", "socketexception", "connection reset", "connection refused", "dns" })
        if (l.contains(QLatin1String(word)))
            return LoadErrorRole::network;
    for (const char* word : { "formatexception", "unexpected character", "http 5" })
        if (l.contains(QLatin1String(word)))
            return LoadErrorRole::service;
    return fallback;
}

LoadErrorRole orderLoadErrorRole(const std::exception_ptr& error)
{
    std::optional<qint64> code;
    QString text;
    try {
        std::rethrow_exception(error);
    } catch (const EncryptedHttpException& e) {
        code = e.serviceCode();
        text = QString::fromUtf8(e.what());
    } catch (const ApiException& e) {
        code = e.serviceCode();
        text = QString::fromUtf8(e.what());
    } catch (const TimeoutError&) {
        return LoadErrorRole::timeout;
    } catch (const std::exception& e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
    }
    if (code == 2002 || code == 3003)
        return LoadErrorRole::sessionExpired;
    // An error of another kind carries a service code only in its text.
    if (!code && (text.contains(QLatin1String("2002")) || text.contains(QLatin1String("3003"))))
        return LoadErrorRole::sessionExpired;
    return networkErrorRole(text, LoadErrorRole::timeout);
}

} // namespace PlanFormats
