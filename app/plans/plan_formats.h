#pragma once

// The figures the plan and order screens show, as text: prices, traffic, order amounts and
// times, the plan store's grid, and which localized role a period or a failed load reads as.
// The screens turn the roles into their texts.

#include "app/runtime/json.h"

#include <QString>

#include <exception>

#include "app/plans/extract_plan_features.h"
#include "app/plans/plan.h"

#include <QStringList>

namespace PlanFormats {

// The feature lines of a plan's content (the plan store's reading of it).
inline QStringList parsePlanFeatures(const std::optional<QString>& content)
{
    return extractPlanFeatures(content);
}

// The feature lines of a plan card: its content's lines (parsePlanFeatures), then, each only
// when not already listed, "<expire_days><daysSuffix>", "<device_limit><devicesSuffix>" and
// "<speedLabel>: <speed_limit_mbps> Mbps" for values above 0.
QStringList planCardFeatures(const Plan& plan, const QString& daysSuffix, const QString& devicesSuffix, const QString& speedLabel);

// A price in cents in currency units: no decimals when whole, else two ("30", "12.50").
QString priceText(qint64 cents);
// Exactly two decimals.
QString twoDecimals(double amount);
// A plan's traffic allowance in whole GB: "0 GB" below 1, "N GB" below 1024, else terabytes
// with one decimal unless whole ("1 TB", "1.5 TB").
QString transferText(qint64 gigabytes);
// The subscription page's traffic in GiB: TB with one decimal from 1024, GB with one decimal
// from 1, else MB without decimals; no space ("2.0TB", "512MB").
QString trafficText(double gib);

// The plan store's grid for the width it has.
int planStoreColumns(int width);
int planStoreSpacing(int width);
// 206 + 34 per feature line of the longest list, between 228 (one column) or 240 and 580.
int planStoreCardHeight(int columns, int maxFeatureLines);

// An order's "total_amount" (cents) in currency units with two decimals, or "--".
QString formatOrderAmount(const Json& totalAmount);
// An order's "created_at": "--" when absent; seconds in local time; an ISO 8601 text with the
// fields it carries; another text as it is; "yyyy-MM-dd HH:mm".
QString formatOrderTime(const Json& createdAt);

enum class PeriodRole { none, monthly, quarterly, halfYearly, yearly, twoYears, threeYears, oneTime, reset };
// The order history's name of a period value (trimmed, lower-cased).
PeriodRole orderPeriodLabel(const Json& period);
// The checkout's name of a period key; none for "fixed_shop" and unknown keys.
PeriodRole checkoutPeriodRole(const QString& key);

enum class LoadErrorRole { sessionExpired, timeout, network, service };
// A failed load by its service code (2002 or 3003: the session is gone) and otherwise by the
// kind of failure its text names.
LoadErrorRole orderLoadErrorRole(const std::exception_ptr& error);
// The time-out, network and service classes of a failure's text; fallback when none matches.
LoadErrorRole networkErrorRole(const QString& errorText, LoadErrorRole fallback);

} // namespace PlanFormats
