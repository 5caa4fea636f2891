#include "app/presenters/shell_page_actions.h"

#include "app/presenters/external_url_policy.h"
#include "app/routing/rules/route_mode_controller.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/storage/settings_service.h"

#include <QPointer>

ShellPageActions::ShellPageActions(Neighbours neighbours, QObject* parent)
    : QObject(parent)
    , m_n(std::move(neighbours))
{
}

void ShellPageActions::toast(ToastKind kind, const QString& text) const
{
    if (m_n.toast)
        m_n.toast(kind, text);
}

QString ShellPageActions::text(Text role) const
{
    return m_n.text ? m_n.text(role) : QString();
}

QCoro::Task<void> ShellPageActions::setKillSwitch(bool value)
{
    co_await m_n.settings->setKillSwitch(value);
}

QCoro::Task<void> ShellPageActions::setAutoConnect(bool value)
{
    co_await m_n.settings->setAutoConnect(value);
}

QCoro::Task<void> ShellPageActions::setNotifications(bool value)
{
    co_await m_n.settings->setNotifications(value);
}

QCoro::Task<void> ShellPageActions::setLanguage(QString code)
{
    const QPointer<ShellPageActions> self(this);
    co_await m_n.settings->setLanguage(code);
    if (!self)
        co_return;
    // By the language's name in a sentence of the new language, never by its code.
    if (m_n.languageChangedText)
        toast(ToastKind::success, m_n.languageChangedText(code));
}

QCoro::Task<void> ShellPageActions::setTunnelMode(TunnelMode mode)
{
    if (m_n.settings->tunnelMode() == mode)
        co_return;
    const QPointer<ShellPageActions> self(this);
    co_await m_n.settings->setTunnelMode(mode);
    if (!self)
        co_return;
    reloadRouteMode();
    if (m_n.rebuild)
        m_n.rebuild();
    const std::optional<ServerNode> node = m_n.currentNode ? m_n.currentNode() : std::nullopt;
    if (node && m_n.status && m_n.status() == ShellStatus::connected && m_n.connectNode) {
        Future<void> reconnect = m_n.connectNode(*node, true);
        co_await reconnect;
    }
}

QCoro::Task<void> ShellPageActions::applyLocalProxyPorts()
{
    const bool busy = m_n.busy && m_n.busy();
    const std::optional<ServerNode> node = m_n.currentNode ? m_n.currentNode() : std::nullopt;
    if (busy || !node || !m_n.status || m_n.status() != ShellStatus::connected)
        co_return;
    toast(ToastKind::info, text(Text::restartingForProxyPorts));
    const QPointer<ShellPageActions> self(this);
    std::exception_ptr failure;
    try {
        co_await applyPortsTask(*node);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && self)
        toast(ToastKind::error, text(Text::applyProxyPortsFailed) + describeException(failure));
}

QCoro::Task<void> ShellPageActions::applyPortsTask(ServerNode node)
{
    const QPointer<ShellPageActions> self(this);
    if (m_n.disconnect) {
        Future<bool> down = m_n.disconnect();
        co_await down;
    }
    if (m_n.stopStatsTicker)
        m_n.stopStatsTicker();
    if (!self)
        co_return;
    if (m_n.presentDisconnected)
        m_n.presentDisconnected(text(Text::disconnected));
    co_await delay(clock(), std::chrono::milliseconds(200));
    if (!self)
        co_return;
    if (m_n.connectNode) {
        Future<void> up = m_n.connectNode(node, false);
        co_await up;
    }
}

void ShellPageActions::setRouteMode(RouteMode mode)
{
    RouteModeController& controller = *m_n.routeMode;
    if (mode == RouteMode::rule && m_n.tunRuleModeUnsupported && m_n.tunRuleModeUnsupported()) {
        if (controller.mode() != RouteMode::global) {
            reloadRouteMode();
            if (m_n.rebuild)
                m_n.rebuild();
        }
        toast(ToastKind::info, text(Text::tunRuleModeUnsupported));
        return;
    }
    if (mode == controller.mode())
        return;
    spawn(controller.select(mode), QStringLiteral("route mode store"));
    if (m_n.rebuild)
        m_n.rebuild();
    const std::optional<ServerNode> node = m_n.currentNode ? m_n.currentNode() : std::nullopt;
    if (node && m_n.status && m_n.status() == ShellStatus::connected && m_n.connectNode)
        spawn(m_n.connectNode(*node, true), QStringLiteral("route mode reconnect"));
}

void ShellPageActions::toggleFavorite(const QString& nodeName)
{
    spawn(m_n.settings->toggleFavoriteNode(nodeName), QStringLiteral("favourite node"));
    if (m_n.rebuild)
        m_n.rebuild();
}

void ShellPageActions::setSearchQuery(const QString& text)
{
    if (m_n.setNodeFilter)
        m_n.setNodeFilter(text);
}

void ShellPageActions::reloadRouteMode()
{
    m_n.routeMode->load();
}

void ShellPageActions::logout()
{
    if (m_n.resetForAirportSwitch)
        m_n.resetForAirportSwitch();
    if (m_n.onLogout)
        m_n.onLogout();
}

QCoro::Task<void> ShellPageActions::openDocument(Document document)
{
    static const char* const keys[] = { "help_url", "terms_url", "privacy_url" };
    const QString url = (m_n.documentUrl ? m_n.documentUrl(document) : QString()).trimmed();
    if (url.isEmpty()) {
        if (m_n.consoleLine)
            m_n.consoleLine(QStringLiteral("[RootShellNew] ") + QLatin1String(keys[static_cast<int>(document)])
                + QStringLiteral(" not configured by middleware"));
        co_return;
    }
    openExternalUrl(url);
}

bool ShellPageActions::openExternalUrl(const QString& text)
{
    const ExternalUrlPolicy::Verdict verdict = ExternalUrlPolicy::check(text);
    if (verdict == ExternalUrlPolicy::Verdict::notHttps || verdict == ExternalUrlPolicy::Verdict::localHost) {
        if (m_n.consoleLine)
            m_n.consoleLine((verdict == ExternalUrlPolicy::Verdict::notHttps ? QStringLiteral("[RootShellNew] Blocked non-HTTPS URL: ")
                                                                             : QStringLiteral("[RootShellNew] Blocked local URL: "))
                + text);
        return false;
    }
    if (verdict != ExternalUrlPolicy::Verdict::allowed || !m_n.launchUrl)
        return false;
    return m_n.launchUrl(QUrl(text.trimmed(), QUrl::StrictMode));
}
