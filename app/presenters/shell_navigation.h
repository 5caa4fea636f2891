#pragma once

// Where the signed-in user is in the root shell: the tab shown, the short fade of a tab
// switch, the sub-page over the content, the plan the checkout sells, and the refresh after
// a purchase. Every move the user makes leaves a "navigation" breadcrumb.
//
// Threads: main thread. changed() is emitted synchronously after every state change. The
// 90 ms switch wait and the refresh waits are timers of the given clock owned by this
// object, so nothing runs after it is destroyed.

#include "app/presenters/sub_page.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QVariant>

#include <functional>
#include <optional>

class BackInterceptors;

class ShellNavigation : public QObject {
    Q_OBJECT
public:
    static constexpr int kTabCount = 6;
    static constexpr Duration kSwitchDelay = std::chrono::milliseconds(90);

    struct Neighbours {
        Clock* clock = nullptr;
        BackInterceptors* backInterceptors = nullptr; // the process's list when none
        // Breadcrumbs.add with a category and a message.
        std::function<void(const QString& category, const QString& message)> breadcrumb;
        // RootShellNew.reloadAccountData, started without waiting.
        std::function<void()> reloadAccountData;
        // RootShellNew.requestCoalescedRefresh: one pass of the post-purchase refresh.
        std::function<Future<void>()> requestCoalescedRefresh;
    };

    explicit ShellNavigation(Neighbours neighbours, QObject* parent = nullptr);

    int tabIndex() const { return m_tabIndex; }
    // The tab whose page is shown: tabIndex, or 0 when it is out of range.
    int shownTab() const;
    bool tabSwitching() const { return m_tabSwitching; }
    SubPage subPage() const { return m_subPage; }
    // The plan the checkout sells (the account-data's plan record), or an invalid variant.
    const QVariant& selectedPlan() const { return m_selectedPlan; }
    bool postPurchaseRefreshRunning() const { return m_postPurchase.has_value(); }

    // Selection rules of the desktop title bar and the compact bottom bar.
    bool isTabItemSelected(int tab) const;
    bool isSettingsIconSelected() const;
    bool isBottomItemSelected(int tab) const { return m_tabIndex == tab; }

    // Completes when the switch has been made or refused.
    Future<void> switchTab(int tab);
    void openNetworkSettings();
    void openConnectionHistory();
    void openCustomerService();
    void openTools();
    void openBundleRuntimeDetails();
    void openRuleSubscriptions();
    void openDeviceManagement();
    void openOrderHistory();
    // The subscription page's and the checkout's way there: no breadcrumb.
    void openOrderHistoryQuietly();
    void openCheckout(const QVariant& plan);
    // The back action of every sub-page.
    void closeSubPage();
    void goHomeAndRefresh();
    // The checkout's completion callback.
    void completeCheckout();

    // The breadcrumb name of a tab ("Home" … "Settings", "Tab7" beyond).
    static QString tabName(int tab);

signals:
    void changed();

private:
    QCoro::Task<void> postPurchaseRefresh();
    void setSubPage(SubPage page, const std::optional<QString>& breadcrumb);
    void crumb(const QString& message);
    Clock& clock() const { return m_n.clock ? *m_n.clock : Clock::instance(); }

    Neighbours m_n;
    int m_tabIndex = 0;
    bool m_tabSwitching = false;
    SubPage m_subPage = SubPage::none;
    QVariant m_selectedPlan;
    std::optional<Future<void>> m_postPurchase;
};
