#pragma once

// The localized texts of the plan and order screens, by the roles their logic names.

#include "app/plans/checkout_session.h"
#include "app/plans/order_history.h"
#include "app/plans/plan_formats.h"

#include <QString>

class QWidget;

namespace PlanTexts {

QString periodName(const QWidget* context, PlanFormats::PeriodRole role);
// The plan store's unit label of a headline period ("Monthly" …).
QString unitLabel(const QWidget* context, const QString& periodKey);
// The checkout's name of a period choice: the 16-language period names, the traffic reset,
// the fixed-price plan's duration with the days suffix (else the period-section title), or the
// key unchanged.
QString checkoutPeriodName(const QWidget* context, const QString& periodKey, std::optional<qint64> durationDays);
QString loadError(const QWidget* context, PlanFormats::LoadErrorRole role);
// The order history's message for a failed load.
QString orderLoadErrorText(const QWidget* context, const std::exception_ptr& error);
QString checkoutStatus(const QWidget* context, const CheckoutSession::Status& status);
QString orderHistoryMessage(const QWidget* context, OrderHistory::Message message, const QString& argument);
// The trace-identifier label of the locale (the Chinese label for Chinese, else "Trace ID").
QString traceLabel(const QWidget* context);

} // namespace PlanTexts
