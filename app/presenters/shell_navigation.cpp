#include "app/presenters/shell_navigation.h"

#include "app/presenters/back_interceptors.h"
#include "app/runtime/spawn.h"

namespace {
const QString kCategory = QStringLiteral("navigation");
}

ShellNavigation::ShellNavigation(Neighbours neighbours, QObject* parent)
    : QObject(parent)
    , m_n(std::move(neighbours))
{
}

int ShellNavigation::shownTab() const
{
    return m_tabIndex >= 0 && m_tabIndex < kTabCount ? m_tabIndex : 0;
}

bool ShellNavigation::isTabItemSelected(int tab) const
{
    return m_tabIndex == tab && m_subPage != SubPage::customerService && m_subPage != SubPage::connectionHistory;
}

bool ShellNavigation::isSettingsIconSelected() const
{
    return isTabItemSelected(5);
}

QString ShellNavigation::tabName(int tab)
{
    static const char* const names[] = { "Home", "Subscription", "Invite", "Announcements", "Profile", "Settings" };
    if (tab >= 0 && tab < kTabCount)
        return QLatin1String(names[tab]);
    return QStringLiteral("Tab") + QString::number(tab);
}

void ShellNavigation::crumb(const QString& message)
{
    if (m_n.breadcrumb)
        m_n.breadcrumb(kCategory, message);
}

Future<void> ShellNavigation::switchTab(int tab)
{
    if ((tab == m_tabIndex && m_subPage == SubPage::none) || m_tabSwitching)
        return Future<void>::ready();
    crumb(tabName(tab));
    m_tabSwitching = true;
    emit changed();
    Completer<void> done;
    clock().singleShot(kSwitchDelay, this, [this, tab, done]() mutable {
        m_tabIndex = tab;
        m_subPage = SubPage::none;
        m_tabSwitching = false;
        emit changed();
        done.complete();
    });
    return done.future();
}

void ShellNavigation::openNetworkSettings()
{
    crumb(QStringLiteral("NetworkSettings"));
    spawn(switchTab(5), QStringLiteral("network settings"));
}

void ShellNavigation::setSubPage(SubPage page, const std::optional<QString>& breadcrumb)
{
    if (breadcrumb)
        crumb(*breadcrumb);
    m_subPage = page;
    emit changed();
}

void ShellNavigation::openConnectionHistory()
{
    setSubPage(SubPage::connectionHistory, QStringLiteral("ConnectionHistory"));
}

void ShellNavigation::openCustomerService()
{
    setSubPage(SubPage::customerService, std::nullopt);
}

void ShellNavigation::openTools()
{
    setSubPage(SubPage::tools, QStringLiteral("Tools"));
}

void ShellNavigation::openBundleRuntimeDetails()
{
    setSubPage(SubPage::bundleRuntimeDetails, QStringLiteral("BundleRuntimeDetails"));
}

void ShellNavigation::openRuleSubscriptions()
{
    setSubPage(SubPage::ruleSubscription, QStringLiteral("RuleSubscription"));
}

void ShellNavigation::openDeviceManagement()
{
    setSubPage(SubPage::deviceManagement, QStringLiteral("DeviceManagement"));
}

void ShellNavigation::openOrderHistory()
{
    setSubPage(SubPage::orderHistory, QStringLiteral("OrderHistory"));
}

void ShellNavigation::openOrderHistoryQuietly()
{
    setSubPage(SubPage::orderHistory, std::nullopt);
}

void ShellNavigation::openCheckout(const QVariant& plan)
{
    m_selectedPlan = plan;
    setSubPage(SubPage::checkout, std::nullopt);
}

void ShellNavigation::closeSubPage()
{
    BackInterceptors& interceptors = m_n.backInterceptors ? *m_n.backInterceptors : BackInterceptors::instance();
    if (interceptors.handleBack()) {
        emit changed();
        return;
    }
    const SubPage closed = m_subPage;
    m_subPage = SubPage::none;
    emit changed();
    if (closed == SubPage::checkout && m_n.reloadAccountData)
        m_n.reloadAccountData();
}

void ShellNavigation::goHomeAndRefresh()
{
    m_tabIndex = 0;
    emit changed();
    if (m_postPurchase)
        return;
    m_postPurchase = toFuture(postPurchaseRefresh());
    // A refresh that ended at once (no passes to wait for) must not stay marked as running.
    if (m_postPurchase->isReady())
        m_postPurchase.reset();
}

void ShellNavigation::completeCheckout()
{
    goHomeAndRefresh();
    closeSubPage();
}

QCoro::Task<void> ShellNavigation::postPurchaseRefresh()
{
    static constexpr std::chrono::seconds waits[] = { std::chrono::seconds(0), std::chrono::seconds(4), std::chrono::seconds(8) };
    const QPointer<ShellNavigation> self(this);
    Clock& clk = clock();
    std::exception_ptr failure;
    for (const auto wait : waits) {
        co_await delay(clk, wait);
        if (!self)
            co_return;
        if (!m_n.requestCoalescedRefresh)
            continue;
        try {
            Future<void> pass = m_n.requestCoalescedRefresh();
            co_await pass;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        // The coalesced refresh reports its own failure; the series ends with it.
        if (failure)
            break;
    }
    m_postPurchase.reset();
}
