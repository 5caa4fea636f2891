#pragma once

// The view a signed-in user sees: from 960 logical pixels the desktop layout (the title bar
// with the tab group and action icons over the content area), below it the compact layout
// (the content over a bottom bar). The content area shows the selected tab page, fading
// out and in on a tab switch, or the open sub-page with its header. Tab pages 1 to 5 are
// cached with the values they were built from; only the shown one is mounted.
//
// The view owns its RootShellState; destroying the view is the shell's disposal.
//
// A new language (LocaleController::localeChanged) reaches every page here, in one place:
// the cached tab pages and the open sub-page are built again in it, and the home page, the
// bars and the tray menu take its texts on the rebuild that follows.
//
// Threads: main thread.

#include "app/core/route_mode.h"
#include "app/presenters/shell_account_data.h"
#include "app/presenters/shell_layout.h"
#include "app/presenters/sub_page.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"
#include "app/storage/settings_types.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QPointer>
#include <QVariantList>
#include <QWidget>

#include <exception>
#include <functional>
#include <optional>

class ClockAnimation;
struct EntitlementWatchTicket;
struct NodeLoadResult;
class ServerNode;
struct SessionTeardownResult;
class SubscriptionAccessException;
class QVBoxLayout;
class RootShellState;
class ShellBottomBar;
class ShellTitleBar;
class WindowManager;

class RootShellNew : public QWidget {
    Q_OBJECT
public:
    RootShellNew(RootShellState* state, WindowManager* windowManager, QWidget* parent = nullptr);
    ~RootShellNew() override;

    RootShellState& state() const { return *m_state; }
    ShellLayout currentLayout() const { return m_layout; }
    // The page widget shown for a tab (built or taken from the cache), or nullptr.
    QWidget* shownPage() const { return m_shownPage; }
    QWidget* contentArea() const { return m_content; }
    // How often each tab page was built (tests read it for the cache).
    int buildCount(int tab) const { return m_buildCounts.value(tab); }

    // cachedTabPage: the page stored for tab when it was built from equal values, else a new one.
    QWidget* cachedTabPage(int tab, const QVariantList& dependencies, const std::function<QWidget*()>& builder);
    void clearPageCache();

    // --- The shell's operations, carried out by the parts of its state ----------------------
    // (root_shell_operations.cpp)

    // Navigation.
    Future<void> switchTab(int tab);
    void openNetworkSettings();
    void closeSubPage();
    void goHomeAndRefresh();
    // The profile's actions.
    void changePassword();
    void openHelp();
    void openTerms();
    void openPrivacy();
    void logout();
    Future<void> checkForUpdates();
    void scheduleUpdateChecks();
    // Settings.
    QCoro::Task<void> setKillSwitch(bool value);
    QCoro::Task<void> setAutoConnect(bool value);
    QCoro::Task<void> setNotifications(bool value);
    QCoro::Task<void> setLanguage(QString code);
    QCoro::Task<void> setTunnelMode(TunnelMode mode);
    QCoro::Task<void> applyLocalProxyPorts();
    void setRouteMode(RouteMode mode);
    void reloadRouteMode();
    bool tunRuleModeUnsupported() const;
    // Start-up and the application's lifecycle.
    QCoro::Task<void> checkInitialTunnelStatus();
    QCoro::Task<bool> recoverDesktopNetwork();
    QCoro::Task<void> bootstrapRouting();
    QCoro::Task<void> loadInitialData();
    QCoro::Task<void> preloadPageData();
    void onServiceConfigApplied(const QString& airportId);
    void resetForAirportSwitch();
    void startLifecycleWatch();
    void handleFirstResume();
    void onConnectivityChanged();
    // The account and its entitlement.
    bool isSubscriptionExpired() const;
    bool isTrafficExhausted() const;
    Future<ShellAccountData::AccountLoadResult> reloadAccountData();
    Future<void> requestCoalescedRefresh();
    Future<void> refreshAfterEntitlementChange();
    Future<void> refreshOnResume();
    Future<void> refreshConfig();
    void onSubscriptionVersionChanged();
    Future<EntitlementWatchTicket> startEntitlementWatch();
    Future<EntitlementWatchTicket> restartEntitlementWatch();
    // The node list.
    Future<NodeLoadResult> loadNodes(bool force = false);
    Future<void> backgroundNodeRefresh();
    bool handleNodeLoadError(const std::exception_ptr& error, const QString& scenario);
    Future<void> revokedAccessTeardown(const SubscriptionAccessException& error);
    Future<SessionTeardownResult> runRevokedAccessTeardown(
        std::function<Future<void>()> cleanup, std::function<Future<bool>()> disconnect, std::function<bool()> isConnected);
    Future<void> testLatency();
    Future<void> smartConnect();
    Future<bool> selectNode(ServerNode node);
    Future<void> toggleFavorite(const QString& name);
    Future<bool> restorePendingTunReconnect(std::function<bool()> ticketHolds);
    // The connection.
    void toggleConnection();
    void updateTransitionPresentation(bool cleanupPending);
    Future<void> completeDisconnect();
    Future<bool> awaitPendingCleanup(Duration budget);
    Duration connectWaitBudget() const;
    void clearPendingAction(int attempt);
    void finishPendingAction(int attempt);
    void startStatsTicker();
    void stopStatsTicker();
    Future<void> recordConnectionHistory();
    std::optional<ServerNode> nodeForSessionMetadata(const std::optional<Json>& metadata) const;
    static QString unexpectedDisconnectReason();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    void retranslate();
    // The tab switch's fade of the content; 1 takes the fade away.
    void setContentOpacity(double opacity);
    QWidget* buildTabPage(int tab);
    QWidget* buildSubPageView(bool headerForced);
    QWidget* buildProfilePage();
    void showTabContent();
    void showSubPage();

    RootShellState* m_state;
    WindowManager* m_windowManager;
    ShellLayout m_layout = ShellLayout::desktop;
    ShellTitleBar* m_titleBar;
    ShellBottomBar* m_bottomBar;
    QWidget* m_content;
    QVBoxLayout* m_contentLayout;
    ClockAnimation* m_fadeAnimation;
    QHash<int, QPointer<QWidget>> m_pageCache;
    QHash<int, QVariantList> m_pageDeps;
    QHash<int, int> m_buildCounts;
    QPointer<QWidget> m_shownPage;
    QPointer<QWidget> m_subPageView;
    SubPage m_builtSubPage = SubPage::none;
    bool m_builtHeaderForced = false;
    bool m_fadedOut = false;
};
