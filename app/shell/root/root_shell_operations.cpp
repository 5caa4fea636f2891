// The shell's operations under their own names: each is carried out by the part of the
// shell's state that owns it, so a caller holding the view reaches the same behaviour as one
// holding the state.

#include "app/shell/root/root_shell_new.h"

#include "app/connection/tunnel_adoption.h"
#include "app/nodes/server_node.h"
#include "app/plans/entitlement_watch_ticket.h"
#include "app/presenters/root_shell_startup.h"
#include "app/presenters/root_shell_state.h"
#include "app/presenters/shell_connection_presenter.h"
#include "app/presenters/shell_entitlement_watch.h"
#include "app/presenters/shell_navigation.h"
#include "app/presenters/shell_node_actions.h"
#include "app/presenters/shell_node_list.h"
#include "app/presenters/shell_page_actions.h"
#include "app/presenters/update_check_schedule.h"
#include "app/runtime/spawn.h"

Future<void> RootShellNew::switchTab(int tab)
{
    return m_state->navigation().switchTab(tab);
}
void RootShellNew::openNetworkSettings()
{
    m_state->navigation().openNetworkSettings();
}
void RootShellNew::closeSubPage()
{
    m_state->navigation().closeSubPage();
}
void RootShellNew::goHomeAndRefresh()
{
    m_state->navigation().goHomeAndRefresh();
}

void RootShellNew::openHelp()
{
    spawn(m_state->actions().openDocument(ShellPageActions::Document::help), QStringLiteral("document"));
}
void RootShellNew::openTerms()
{
    spawn(m_state->actions().openDocument(ShellPageActions::Document::terms), QStringLiteral("document"));
}
void RootShellNew::openPrivacy()
{
    spawn(m_state->actions().openDocument(ShellPageActions::Document::privacy), QStringLiteral("document"));
}
void RootShellNew::logout()
{
    m_state->logout();
}
Future<void> RootShellNew::checkForUpdates()
{
    return toFuture(m_state->updates().checkNow());
}
void RootShellNew::scheduleUpdateChecks()
{
    m_state->updates().start();
}

QCoro::Task<void> RootShellNew::setKillSwitch(bool value)
{
    return m_state->actions().setKillSwitch(value);
}
QCoro::Task<void> RootShellNew::setAutoConnect(bool value)
{
    return m_state->actions().setAutoConnect(value);
}
QCoro::Task<void> RootShellNew::setNotifications(bool value)
{
    return m_state->actions().setNotifications(value);
}
QCoro::Task<void> RootShellNew::setLanguage(QString code)
{
    return m_state->actions().setLanguage(std::move(code));
}
QCoro::Task<void> RootShellNew::setTunnelMode(TunnelMode mode)
{
    return m_state->actions().setTunnelMode(mode);
}
QCoro::Task<void> RootShellNew::applyLocalProxyPorts()
{
    return m_state->actions().applyLocalProxyPorts();
}
void RootShellNew::setRouteMode(RouteMode mode)
{
    m_state->actions().setRouteMode(mode);
}
void RootShellNew::reloadRouteMode()
{
    m_state->actions().reloadRouteMode();
}
bool RootShellNew::tunRuleModeUnsupported() const
{
    return m_state->tunRuleModeUnsupported();
}

QCoro::Task<void> RootShellNew::checkInitialTunnelStatus()
{
    return m_state->startup().checkInitialTunnelStatus();
}
QCoro::Task<bool> RootShellNew::recoverDesktopNetwork()
{
    return m_state->startup().recoverDesktopNetwork();
}
QCoro::Task<void> RootShellNew::bootstrapRouting()
{
    return m_state->startup().bootstrapRouting();
}
QCoro::Task<void> RootShellNew::loadInitialData()
{
    return m_state->startup().loadInitialData();
}
QCoro::Task<void> RootShellNew::preloadPageData()
{
    return m_state->startup().preloadPageData();
}
void RootShellNew::onServiceConfigApplied(const QString& airportId)
{
    m_state->startup().onServiceConfigApplied(airportId);
}
void RootShellNew::resetForAirportSwitch()
{
    m_state->startup().resetForAirportSwitch();
}
void RootShellNew::startLifecycleWatch()
{
    m_state->startup().startLifecycleWatch();
}
void RootShellNew::handleFirstResume()
{
    m_state->startup().handleFirstResume();
}
void RootShellNew::onConnectivityChanged()
{
    m_state->startup().onConnectivityChanged();
}

bool RootShellNew::isSubscriptionExpired() const
{
    return m_state->account().isSubscriptionExpired();
}
bool RootShellNew::isTrafficExhausted() const
{
    return m_state->account().isTrafficExhausted();
}
Future<ShellAccountData::AccountLoadResult> RootShellNew::reloadAccountData()
{
    return m_state->account().reloadAccountData();
}
Future<void> RootShellNew::requestCoalescedRefresh()
{
    return m_state->account().requestCoalescedRefresh();
}
Future<void> RootShellNew::refreshAfterEntitlementChange()
{
    return m_state->account().refreshAfterEntitlementChange();
}
Future<void> RootShellNew::refreshOnResume()
{
    return m_state->account().refreshOnResume();
}
Future<void> RootShellNew::refreshConfig()
{
    return m_state->account().refreshConfig();
}
void RootShellNew::onSubscriptionVersionChanged()
{
    m_state->account().onSubscriptionVersionChanged();
}
Future<EntitlementWatchTicket> RootShellNew::startEntitlementWatch()
{
    return m_state->entitlement().startEntitlementWatch();
}
Future<EntitlementWatchTicket> RootShellNew::restartEntitlementWatch()
{
    return m_state->entitlement().restartEntitlementWatch();
}

Future<NodeLoadResult> RootShellNew::loadNodes(bool force)
{
    return m_state->nodeList().loadNodes(force);
}
Future<void> RootShellNew::backgroundNodeRefresh()
{
    return m_state->nodeList().backgroundNodeRefresh();
}
bool RootShellNew::handleNodeLoadError(const std::exception_ptr& error, const QString& scenario)
{
    return m_state->nodeList().handleNodeLoadError(error, scenario);
}
Future<void> RootShellNew::revokedAccessTeardown(const SubscriptionAccessException& error)
{
    return m_state->nodeList().revokedAccessTeardown(error);
}
Future<SessionTeardownResult> RootShellNew::runRevokedAccessTeardown(
    std::function<Future<void>()> cleanup, std::function<Future<bool>()> disconnect, std::function<bool()> isConnected)
{
    return m_state->nodeList().runRevokedAccessTeardown(std::move(cleanup), std::move(disconnect), std::move(isConnected));
}
Future<void> RootShellNew::testLatency()
{
    return m_state->nodeActions().testLatency();
}
Future<void> RootShellNew::smartConnect()
{
    return m_state->nodeActions().smartConnect();
}
Future<bool> RootShellNew::selectNode(ServerNode node)
{
    return m_state->nodeActions().selectNode(std::move(node));
}
Future<void> RootShellNew::toggleFavorite(const QString& name)
{
    return m_state->nodeActions().toggleFavorite(name);
}
Future<bool> RootShellNew::restorePendingTunReconnect(std::function<bool()> ticketHolds)
{
    return m_state->nodeActions().restorePendingTunReconnect(std::move(ticketHolds));
}

void RootShellNew::toggleConnection()
{
    m_state->toggleConnection();
}
void RootShellNew::updateTransitionPresentation(bool cleanupPending)
{
    m_state->presenter().updateTransitionPresentation(cleanupPending);
}
Future<void> RootShellNew::completeDisconnect()
{
    return m_state->presenter().completeDisconnect();
}
Future<bool> RootShellNew::awaitPendingCleanup(Duration budget)
{
    return m_state->presenter().awaitPendingCleanup(budget);
}
Duration RootShellNew::connectWaitBudget() const
{
    return m_state->presenter().connectWaitBudget();
}
void RootShellNew::clearPendingAction(int attempt)
{
    m_state->presenter().clearPendingAction(attempt);
}
void RootShellNew::finishPendingAction(int attempt)
{
    m_state->presenter().finishPendingAction(attempt);
}
void RootShellNew::startStatsTicker()
{
    m_state->presenter().startStatsTicker();
}
void RootShellNew::stopStatsTicker()
{
    m_state->presenter().stopStatsTicker();
}
Future<void> RootShellNew::recordConnectionHistory()
{
    return m_state->presenter().recordConnectionHistory();
}
std::optional<ServerNode> RootShellNew::nodeForSessionMetadata(const std::optional<Json>& metadata) const
{
    return m_state->presenter().nodeForSessionMetadata(metadata);
}
QString RootShellNew::unexpectedDisconnectReason()
{
    return ShellConnectionPresenter::unexpectedDisconnectReason();
}
