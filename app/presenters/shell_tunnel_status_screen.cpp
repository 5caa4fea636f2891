#include "app/presenters/shell_tunnel_status_screen.h"

#include "app/presenters/shell_connection_presenter.h"
#include "app/presenters/shell_node_list.h"
#include "app/runtime/spawn.h"

ShellTunnelStatusScreen::ShellTunnelStatusScreen(ShellConnectionPresenter& presenter, ShellNodeList& nodes, std::function<Texts()> texts)
    : m_presenter(presenter)
    , m_nodes(nodes)
    , m_texts(std::move(texts))
{
}

bool ShellTunnelStatusScreen::mounted() const
{
    return m_presenter.isShown();
}

TunnelStatusScreen::Status ShellTunnelStatusScreen::status() const
{
    switch (m_presenter.status()) {
    case ShellStatus::connected:
        return Status::connected;
    case ShellStatus::connecting:
        return Status::connecting;
    case ShellStatus::disconnecting:
        return Status::disconnecting;
    case ShellStatus::disconnected:
    case ShellStatus::error:
        break;
    }
    // A failed connect leaves nothing up: for the notices it is disconnected.
    return Status::disconnected;
}

bool ShellTunnelStatusScreen::toggling() const
{
    return m_presenter.busy();
}

void ShellTunnelStatusScreen::setToggling(bool toggling)
{
    m_presenter.setBusy(toggling);
}

bool ShellTunnelStatusScreen::actionPending() const
{
    return m_presenter.pendingActionId().has_value();
}

std::optional<ServerNode> ShellTunnelStatusScreen::selectedNode() const
{
    return m_nodes.currentNode();
}

QString ShellTunnelStatusScreen::routeModeName() const
{
    return ::routeModeName(m_presenter.routeMode());
}

void ShellTunnelStatusScreen::show(Status status, const QString& text)
{
    ShellStatus shown = ShellStatus::disconnected;
    switch (status) {
    case Status::connected:
        shown = ShellStatus::connected;
        break;
    case Status::connecting:
        shown = ShellStatus::connecting;
        break;
    case Status::disconnecting:
        shown = ShellStatus::disconnecting;
        break;
    case Status::disconnected:
        break;
    }
    m_presenter.show(shown, text);
}

void ShellTunnelStatusScreen::setStatusText(const QString& text)
{
    m_presenter.presentStatusLine(text);
}

void ShellTunnelStatusScreen::updateTransitionPresentation(bool cleanupPending)
{
    m_presenter.updateTransitionPresentation(cleanupPending);
}

void ShellTunnelStatusScreen::markConnectedSince()
{
    m_presenter.markConnectedSince();
}

void ShellTunnelStatusScreen::zeroByteCounters()
{
    m_presenter.resetTrafficTotals();
}

void ShellTunnelStatusScreen::zeroRates()
{
    m_presenter.zeroRates();
}

void ShellTunnelStatusScreen::startStatsTicker()
{
    m_presenter.startStatsTicker();
}

void ShellTunnelStatusScreen::stopStatsTicker()
{
    m_presenter.stopStatsTicker();
}

void ShellTunnelStatusScreen::recordConnectionHistory()
{
    spawn(m_presenter.recordConnectionHistory(), QStringLiteral("connection history"));
}

std::optional<Duration> ShellTunnelStatusScreen::sinceLastStatusChange() const
{
    const std::optional<QDateTime>& last = m_presenter.lastTransitionAt();
    if (!last)
        return std::nullopt;
    return Duration(last->msecsTo(Clock::instance().wallNow()));
}

void ShellTunnelStatusScreen::noteStatusChange()
{
    m_presenter.noteTransition();
}

TunnelStatusScreen::Texts ShellTunnelStatusScreen::texts() const
{
    return m_texts ? m_texts() : Texts {};
}

QString ShellTunnelStatusScreen::failureText(const QString& raw) const
{
    return m_presenter.connectionFailureText(raw);
}
