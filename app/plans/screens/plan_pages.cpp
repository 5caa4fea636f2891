#include "app/plans/screens/plan_pages.h"

#include "app/plans/screens/order_history_page.h"
#include "app/plans/screens/subscription_page.h"
#include "app/plans/screens/v2board_order_screen.h"
#include "app/plans/screens/v2board_plans_screen.h"
#include "app/presenters/account_figures.h"
#include "app/presenters/shell_account_data.h"
#include "app/presenters/shell_navigation.h"

#include <QPointer>

namespace PlanPages {

namespace {

// The account scope of a fence: the uuid, else the e-mail, each trimmed, else empty.
QString accountScope(const AccountFigures& figures)
{
    if (!figures.userInfo)
        return QString();
    if (figures.userInfo->uuid && !figures.userInfo->uuid->trimmed().isEmpty())
        return figures.userInfo->uuid->trimmed();
    return figures.userInfo->email.trimmed();
}

std::function<void(const Plan&)> openCheckout(ShellNavigation& navigation)
{
    QPointer<ShellNavigation> nav(&navigation);
    return [nav](const Plan& plan) {
        if (nav)
            nav->openCheckout(QVariant::fromValue(plan));
    };
}

} // namespace

QVariantList subscriptionDependencies(bool desktop, const AccountFigures& f)
{
    // The list's shared data stands for the list object: a new load is a new list.
    const auto plansIdentity = quintptr(f.plans.constData());
    return { desktop, f.planId ? QVariant(*f.planId) : QVariant(), f.planActive, f.userLoaded, QVariant::fromValue(plansIdentity),
        f.plansLoaded, f.plansFailed, f.planName, f.expiryText, f.totalGb, f.usedGb };
}

QWidget* subscriptionTab(const AccountFigures& f, ShellNavigation& navigation, std::function<void()> reloadAccountData, QWidget* parent)
{
    SubscriptionPage::Inputs in;
    in.onPurchasePlan = openCheckout(navigation);
    QPointer<ShellNavigation> nav(&navigation);
    in.onOpenOrders = [nav] {
        if (nav)
            nav->openOrderHistoryQuietly();
    };
    in.plans = f.plans;
    in.plansLoaded = f.plansLoaded;
    in.plansFailed = f.plansFailed;
    in.userLoaded = f.userLoaded;
    in.onRefresh = std::move(reloadAccountData);
    in.planName = f.planName;
    in.planId = f.planId;
    if (f.planId)
        in.planActive = f.planActive;
    in.expiryText = f.expiryText;
    in.totalGb = f.totalGb;
    in.usedGb = f.usedGb;
    return new SubscriptionPage(std::move(in), parent);
}

QWidget* orderHistory(ShellNavigation& navigation, QWidget* parent)
{
    QPointer<ShellNavigation> nav(&navigation);
    OrderHistoryPage::Inputs in;
    in.onPaymentConfirmed = [nav] {
        if (nav)
            nav->goHomeAndRefresh();
    };
    return new OrderHistoryPage(std::move(in), parent);
}

QWidget* checkout(const AccountFigures& f, ShellNavigation& navigation, QWidget* parent)
{
    if (!navigation.selectedPlan().canConvert<Plan>())
        return nullptr;
    QPointer<ShellNavigation> nav(&navigation);
    V2BoardOrderScreen::Inputs in;
    in.checkout.plan = navigation.selectedPlan().value<Plan>();
    in.checkout.currentPlanId = f.planId;
    in.checkout.currentPlanActive = f.planActive;
    in.checkout.airportId = ShellAccountData::currentTenantOrDefault();
    in.checkout.accountScope = accountScope(f);
    in.onDone = [nav] {
        if (nav)
            nav->completeCheckout();
    };
    in.onOpenOrders = [nav] {
        if (nav)
            nav->openOrderHistoryQuietly();
    };
    return new V2BoardOrderScreen(std::move(in), parent);
}

QWidget* planStore(const AccountFigures& f, ShellNavigation& navigation, QWidget* parent)
{
    V2BoardPlansScreen::Inputs in;
    in.onSelectPlan = openCheckout(navigation);
    in.embedded = false;
    in.selfLoad = true;
    in.currentPlanId = f.planId;
    return new V2BoardPlansScreen(std::move(in), parent);
}

} // namespace PlanPages
