#include "app/plans/screens/plan_texts.h"

#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"

namespace PlanTexts {

using PlanFormats::PeriodRole;

QString periodName(const QWidget* context, PeriodRole role)
{
    const AppLocalizations& l = AppLocalizations::of(context);
    switch (role) {
    case PeriodRole::monthly:
        return l.monthly();
    case PeriodRole::quarterly:
        return l.quarterly();
    case PeriodRole::halfYearly:
        return l.halfYearly();
    case PeriodRole::yearly:
        return l.yearly();
    case PeriodRole::twoYears:
        return l.twoYears();
    case PeriodRole::threeYears:
        return l.threeYears();
    case PeriodRole::oneTime:
        return l.oneTime();
    case PeriodRole::reset:
        return l.resetTrafficPackage();
    case PeriodRole::none:
        break;
    }
    return QString();
}

QString unitLabel(const QWidget* context, const QString& periodKey)
{
    return periodName(context, PlanFormats::checkoutPeriodRole(periodKey));
}

QString checkoutPeriodName(const QWidget* context, const QString& periodKey, std::optional<qint64> durationDays)
{
    const AppLocalizations& l = AppLocalizations::of(context);
    if (periodKey == QLatin1String("fixed_shop")) {
        if (durationDays && *durationDays >= 1)
            return QString::number(*durationDays) + l.daysSuffix();
        return l.subscriptionPeriod();
    }
    switch (PlanFormats::checkoutPeriodRole(periodKey)) {
    case PeriodRole::monthly:
        return l.periodMonthly();
    case PeriodRole::quarterly:
        return l.periodQuarterly();
    case PeriodRole::halfYearly:
        return l.periodHalfYearly();
    case PeriodRole::yearly:
        return l.periodYearly();
    case PeriodRole::twoYears:
        return l.periodTwoYears();
    case PeriodRole::threeYears:
        return l.periodThreeYears();
    case PeriodRole::oneTime:
        return l.periodOneTime();
    case PeriodRole::reset:
        return l.resetTrafficPackage();
    case PeriodRole::none:
        break;
    }
    return periodKey;
}

QString loadError(const QWidget* context, PlanFormats::LoadErrorRole role)
{
    const AppLocalizations& l = AppLocalizations::of(context);
    switch (role) {
    case PlanFormats::LoadErrorRole::sessionExpired:
        return l.loginSessionExpired();
    case PlanFormats::LoadErrorRole::network:
        return l.networkErrorTryLater();
    case PlanFormats::LoadErrorRole::service:
        return l.serverError();
    case PlanFormats::LoadErrorRole::timeout:
        break;
    }
    return l.requestTimedOut();
}

QString orderLoadErrorText(const QWidget* context, const std::exception_ptr& error)
{
    return loadError(context, PlanFormats::orderLoadErrorRole(error));
}

QString traceLabel(const QWidget*)
{
    return traceIdLabel();
}

QString checkoutStatus(const QWidget* context, const CheckoutSession::Status& status)
{
    const AppLocalizations& l = AppLocalizations::of(context);
    using Notice = CheckoutSession::Notice;
    switch (status.notice) {
    case Notice::none:
        return QString();
    case Notice::submitting:
        return l.processing();
    case Notice::creatingPayment:
        return l.creatingPaymentOrder();
    case Notice::paymentPageOpened:
        return l.paymentPageOpenedInBrowser();
    case Notice::balancePaymentOpened:
        return l.paymentPageOpenInBrowser();
    case Notice::openManually:
        return l.paymentLinkOpenFailed(status.argument);
    case Notice::paymentCreationFailed:
        return l.paymentOrderCreateFailed();
    case Notice::paymentConfirmed:
        return l.paymentSuccessPlanActive();
    case Notice::purchaseFailed:
        return status.argument.isEmpty() ? l.purchaseFailed() : l.purchaseFailed() + QStringLiteral(": ") + status.argument;
    case Notice::serviceFailure:
        return l.serverError();
    case Notice::timeout:
        return l.requestTimedOut();
    case Notice::networkFailure:
        return l.networkErrorTryLater();
    case Notice::outcomeUncertain:
        if (status.argument.isEmpty())
            return l.orderStatusUncertain();
        return l.orderStatusUncertain() + QLatin1Char('\n') + status.argument + QLatin1Char('\n') + traceLabel(context)
            + QStringLiteral(": ") + status.traceId;
    case Notice::existingOrder:
        return l.orderCreatedGoPay();
    case Notice::serviceMessage:
        return status.argument;
    }
    return QString();
}

QString orderHistoryMessage(const QWidget* context, OrderHistory::Message message, const QString& argument)
{
    const AppLocalizations& l = AppLocalizations::of(context);
    using Message = OrderHistory::Message;
    switch (message) {
    case Message::serviceFailure:
        return l.serverError();
    case Message::noPaymentMethods:
        return l.noPaymentMethods();
    case Message::paymentMethodsLoadFailed:
        return l.paymentMethodsLoadFailed();
    case Message::paymentFailed:
        return argument.isEmpty() ? l.paymentFailed() : argument;
    case Message::paymentSuccessful:
        return l.paymentSuccessful();
    case Message::outcomeUncertain:
        return l.orderStatusUncertain();
    case Message::orderCancelled:
        return l.orderCancelled();
    case Message::cancelFailed:
        return argument;
    }
    return QString();
}

} // namespace PlanTexts
