#pragma once

// The plan and order pages as the root shell hosts them: the subscription tab from the
// shell's account figures, and the order history, checkout and plan store sub-pages, each with
// the shell's navigation actions and the account's scope.
//
// Threads: main thread.

#include <QVariantList>

#include <functional>

struct AccountFigures;
class QWidget;
class ShellNavigation;

namespace PlanPages {

// What the subscription tab is built from: a change of any of these builds it again (a
// reloaded plan list counts as changed even when equal).
QVariantList subscriptionDependencies(bool desktop, const AccountFigures& figures);
// The tab offers the order history in both layouts: the compact one (below 960) is the whole
// width of many desktop windows, and the history is where a pending order is paid or cancelled.
QWidget* subscriptionTab(
    const AccountFigures& figures, ShellNavigation& navigation, std::function<void()> reloadAccountData, QWidget* parent);

QWidget* orderHistory(ShellNavigation& navigation, QWidget* parent);
// Nothing while the navigation holds no plan.
QWidget* checkout(const AccountFigures& figures, ShellNavigation& navigation, QWidget* parent);
QWidget* planStore(const AccountFigures& figures, ShellNavigation& navigation, QWidget* parent);

} // namespace PlanPages
