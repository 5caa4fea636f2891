#include "app/presenters/shell_node_actions.h"

#include "app/connection/connection_mixin.h"
#include "app/connection/connection_services.h"
#include "app/connection/tunnel.h"
#include "app/core/kiln_core_service.h"
#include "app/log/secure_logger.h"
#include "app/presenters/display_latency.h"
#include "app/presenters/node_equivalence.h"
#include "app/presenters/shell_connection_presenter.h"
#include "app/presenters/shell_node_list.h"
#include "app/runtime/json.h"
#include "app/runtime/spawn.h"
#include "app/storage/settings_service.h"

#include <QPointer>

namespace {

const Duration kProgressPublishInterval(200);
const Duration kFreshLatencyTest(90000);

bool testedSuccessfully(const ServerNode& node)
{
    return node.probe().latencyMs && *node.probe().latencyMs >= 0;
}

QString textField(const Json& request, const char* key)
{
    const auto it = request.find(key);
    if (it == request.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>());
}

std::optional<qint64> portField(const Json& request)
{
    const auto it = request.find("port");
    if (it == request.end())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<qint64>();
    if (it->is_string()) {
        bool ok = false;
        const qint64 port = QString::fromStdString(it->get<std::string>()).trimmed().toLongLong(&ok);
        if (ok)
            return port;
    }
    return std::nullopt;
}

} // namespace

ShellNodeActions::ShellNodeActions(ShellNodeList& nodes, ShellConnectionPresenter& presenter, ConnectionMixin& mixin, ShellTexts texts,
    Neighbours neighbours, QObject* parent)
    : QObject(parent)
    , m_nodes(nodes)
    , m_presenter(presenter)
    , m_mixin(mixin)
    , m_texts(std::move(texts))
    , m_n(std::move(neighbours))
{
    if (!m_n.clock)
        m_n.clock = &Clock::instance();
}

ShellNodeActions::~ShellNodeActions() = default;

void ShellNodeActions::advanceRevision()
{
    ++m_nodeListRevision;
    emit nodeListRevisionChanged(m_nodeListRevision);
}

void ShellNodeActions::setLatencyTestRunning(bool running)
{
    m_latencyTestRunning = running;
    if (m_shown)
        emit changed();
}

void ShellNodeActions::warnNoNodes()
{
    if (!m_shown || !m_texts.showToast)
        return;
    m_texts.showToast(ShellToastKind::warning,
        m_texts.text(m_presenter.isSubscriptionExpired() ? ShellText::failSubscriptionExpired : ShellText::noServers));
}

std::optional<ServerNode> ShellNodeActions::nodeInUse() const
{
    if (m_n.tunnelNode) {
        if (std::optional<ServerNode> node = m_n.tunnelNode())
            return node;
    }
    return m_nodes.currentNode();
}

QCoro::Task<void> ShellNodeActions::runBatchWithProgress(std::shared_ptr<QList<ServerNode>> nodes)
{
    QPointer<ShellNodeActions> self(this);
    const Future<void> running = m_n.runBatch(nodes, [self](const ServerNode&, std::optional<qint64>) {
        if (!self || !self->m_shown)
            return;
        const Duration now = self->clock().monotonicNow();
        if (self->m_lastProgressPublish && now - *self->m_lastProgressPublish < kProgressPublishInterval)
            return;
        self->m_lastProgressPublish = now;
        self->advanceRevision();
    });
    co_await running;
    if (!self)
        co_return;
    // The results were written into copies; the shell's list takes them while it still holds
    // the nodes that were tested.
    const std::optional<QList<ServerNode>>& held = m_nodes.nodes();
    if (held && *held == *nodes)
        m_nodes.setNodes(*nodes);
}

Future<void> ShellNodeActions::testLatency()
{
    return toFuture(testLatencyTask());
}

QCoro::Task<void> ShellNodeActions::testLatencyTask()
{
    if (m_latencyTestRunning)
        co_return;
    if (!m_nodes.nodes() || m_nodes.nodes()->isEmpty()) {
        warnNoNodes();
        co_return;
    }
    QPointer<ShellNodeActions> self(this);
    setLatencyTestRunning(true);
    auto nodes = std::make_shared<QList<ServerNode>>(*m_nodes.nodes());
    std::exception_ptr failure;
    try {
        co_await runBatchWithProgress(nodes);
        if (!self)
            co_return;
        m_lastLatencyTest = clock().monotonicNow();
        const qsizetype total = nodes->size();
        const qsizetype ok = std::count_if(nodes->cbegin(), nodes->cend(), testedSuccessfully);
        if (m_shown) {
            advanceRevision();
            emit changed();
            const QString text = m_texts.text(ShellText::latencyTestLabel) + QStringLiteral(" (") + QString::number(ok) + QLatin1Char('/')
                + QString::number(total) + QLatin1Char(')');
            const ShellToastKind kind
                = ok == 0 && total >= 1 ? ShellToastKind::warning : (ok < total ? ShellToastKind::info : ShellToastKind::success);
            if (m_texts.showToast)
                m_texts.showToast(kind, text);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        const ShellPresentedError presented = m_texts.presentError(failure, QStringLiteral("latency-test"));
        if (m_shown && m_texts.showToast)
            m_texts.showToast(ShellToastKind::error,
                m_texts.text(ShellText::latencyTestFailed) + QStringLiteral(": ") + presented.message + QLatin1Char('\n')
                    + m_texts.traceIdLabel() + QStringLiteral(": ") + presented.traceId);
    }
    setLatencyTestRunning(false);
}

Future<void> ShellNodeActions::smartConnect()
{
    return toFuture(smartConnectTask());
}

QCoro::Task<void> ShellNodeActions::smartConnectTask()
{
    if (m_latencyTestRunning || !m_nodes.nodes() || m_nodes.nodes()->isEmpty())
        co_return;
    QPointer<ShellNodeActions> self(this);
    const std::optional<ServerNode> previous = m_nodes.currentNode();
    auto nodes = std::make_shared<QList<ServerNode>>(*m_nodes.nodes());
    std::optional<ServerNode> pick;
    if (m_lastLatencyTest && clock().monotonicNow() - *m_lastLatencyTest <= kFreshLatencyTest)
        pick = m_n.pickFastest(*nodes);
    if (!pick) {
        if (m_shown && m_texts.showToast)
            m_texts.showToast(ShellToastKind::info, m_texts.text(ShellText::latencyTesting));
        setLatencyTestRunning(true);
        try {
            co_await runBatchWithProgress(nodes);
            if (!self)
                co_return;
            m_lastLatencyTest = clock().monotonicNow();
            if (m_shown)
                advanceRevision();
        } catch (...) {
            // A failed test still leaves whatever latencies the nodes hold to pick from.
        }
        if (!self)
            co_return;
        setLatencyTestRunning(false);
        pick = m_n.pickFastest(*nodes);
        const std::optional<ServerNode> now = m_nodes.currentNode();
        // The user chose another node while the test ran.
        if (previous && (!now || !nodesEquivalent(*previous, *now)))
            co_return;
        if (!previous && now)
            co_return;
    }
    if (!pick || !m_shown) {
        warnNoNodes();
        co_return;
    }
    const bool connected = co_await selectNodeTask(*pick);
    if (!self || !m_shown || !connected || !m_texts.showToast)
        co_return;
    QString text = m_texts.text(ShellText::smartConnect) + QStringLiteral(": ") + pick->name();
    const std::optional<qint64> latency = m_n.displayLatency ? m_n.displayLatency(*pick) : std::nullopt;
    if (latency)
        text += QStringLiteral(" (") + latencyText(*latency) + QLatin1Char(')');
    m_texts.showToast(ShellToastKind::success, text);
}

Future<bool> ShellNodeActions::selectNode(ServerNode node)
{
    return toFuture(selectNodeTask(std::move(node)));
}

QCoro::Task<bool> ShellNodeActions::selectNodeTask(ServerNode node)
{
    QPointer<ShellNodeActions> self(this);
    const std::optional<ServerNode> inUse = nodeInUse();
    const ShellStatus status = m_presenter.status();
    if (status == ShellStatus::connecting || (status == ShellStatus::connected && (!inUse || *inUse != node))) {
        m_switchingTo = node;
        emit changed();
        const Future<void> switching = m_mixin.connectNode(node, true);
        try {
            co_await switching;
        } catch (...) {
            if (self && m_switchingTo && *m_switchingTo == node) {
                m_switchingTo.reset();
                emit changed();
            }
            throw;
        }
        if (!self)
            co_return false;
        // A later choice owns the card now.
        if (m_switchingTo && *m_switchingTo == node) {
            m_switchingTo.reset();
            emit changed();
        }
    } else {
        m_nodes.setCurrentNode(node);
        if (m_n.setLastUsedNode)
            spawn(m_n.setLastUsedNode(node.name()), QStringLiteral("last used node"));
        const Future<void> connecting = m_mixin.connectNode(node, true);
        co_await connecting;
    }
    if (!self || !m_shown || m_presenter.status() != ShellStatus::connected)
        co_return false;
    const std::optional<ServerNode> after = nodeInUse();
    co_return after&&* after == node;
}

Future<void> ShellNodeActions::toggleFavorite(const QString& name)
{
    Future<bool> toggling = m_n.toggleFavoriteNode ? m_n.toggleFavoriteNode(name) : Future<bool>::ready(false);
    if (m_shown)
        emit changed();
    Completer<void> done;
    toggling.onReady([toggling, done]() mutable {
        if (toggling.hasError())
            done.fail(toggling.error());
        else
            done.complete();
    });
    return done.future();
}

Future<bool> ShellNodeActions::restorePendingTunReconnect(std::function<bool()> ticketHolds)
{
    return toFuture(restoreTask(std::move(ticketHolds)));
}

QCoro::Task<bool> ShellNodeActions::restoreTask(std::function<bool()> ticketHolds)
{
    QPointer<ShellNodeActions> self(this);
    auto holds = [self, ticketHolds] { return self && self->m_shown && ticketHolds && ticketHolds(); };
    if (m_pendingTunReconnectHandled || !holds())
        co_return false;
    if (m_presenter.busy() || m_presenter.status() == ShellStatus::connected) {
        m_pendingTunReconnectHandled = true;
        appLog(QStringLiteral("[RootShell] Skipping pending TUN reconnect because shell is already connecting/connected"));
        co_return false;
    }
    if (m_n.tunnelConnected) {
        bool answered = false;
        bool connected = false;
        try {
            connected = m_n.tunnelConnected();
            answered = true;
        } catch (...) {
            // An unreadable tunnel state does not stop the restore.
        }
        if (answered) {
            if (!holds())
                co_return false;
            if (connected) {
                m_pendingTunReconnectHandled = true;
                appLog(QStringLiteral("[RootShell] Skipping pending TUN reconnect because tunnel service is already connected"));
                co_return false;
            }
        }
    }
    auto lost = std::make_shared<bool>(false);
    const Future<std::optional<Json>> taking = m_n.takePendingTunReconnect([holds, lost] {
        const bool still = holds();
        if (!still)
            *lost = true;
        return still;
    });
    const std::optional<Json> request = co_await taking;
    if (*lost || !self || !m_shown)
        co_return false;
    m_pendingTunReconnectHandled = true;
    if (!request || !request->is_object()) {
        appLog(QStringLiteral("[RootShell] No pending TUN reconnect request to restore"));
        co_return false;
    }
    appLog(QStringLiteral("[RootShell] Restoring pending TUN reconnect request: ") + compactJsonText(*request));
    const QString address = textField(*request, "address");
    const QString protocol = textField(*request, "protocol").toLower();
    const QString name = textField(*request, "name");
    const std::optional<qint64> port = portField(*request);
    const QString modeText = textField(*request, "tunnelMode").trimmed();
    const QString routeText = textField(*request, "routeMode");
    std::optional<RouteMode> route;
    if (routeText == QLatin1String("global"))
        route = RouteMode::global;
    else if (routeText == QLatin1String("rule"))
        route = RouteMode::rule;

    if (!modeText.isEmpty() && m_n.tunnelMode && m_n.setTunnelMode) {
        const TunnelMode mode = parseTunnelMode(modeText);
        if (mode != m_n.tunnelMode()) {
            const Future<bool> storing = m_n.setTunnelMode(mode);
            co_await storing;
            if (!self)
                co_return false;
            if (m_shown)
                emit changed();
            appLog(QStringLiteral("[RootShell] Restored tunnelMode=") + storedTunnelModeText(mode) + QStringLiteral(" before reconnect"));
        }
    }
    if (m_n.restoreRouteMode)
        m_n.restoreRouteMode(route);

    const std::optional<QList<ServerNode>>& list = m_nodes.nodes();
    if (!list || list->isEmpty())
        co_return false;
    std::optional<ServerNode> found;
    for (const ServerNode& node : *list) {
        if (node.server() == address && node.protocol().toLower() == protocol && (!port || node.port() == *port)) {
            found = node;
            break;
        }
    }
    if (!found) {
        for (const ServerNode& node : *list) {
            if (node.name() == name) {
                found = node;
                break;
            }
        }
    }
    if (!found) {
        appLog(QStringLiteral("[RootShell] Pending TUN reconnect node not found in current node list"));
        co_return false;
    }
    if (!holds())
        co_return false;
    m_nodes.setCurrentNode(*found);
    appLog(QStringLiteral("[RootShell] Reconnecting pending TUN node: ") + found->name());
    const Future<void> connecting = m_mixin.connectNode(*found, false);
    co_await connecting;
    co_return true;
}

ShellNodeActions::Neighbours ShellNodeActions::Neighbours::forProcess()
{
    Neighbours n;
    n.runBatch = [](std::shared_ptr<QList<ServerNode>> nodes, LatencyTest::ResultCallback onResult) {
        return LatencyTest::instance().runBatch(std::move(nodes), std::move(onResult));
    };
    n.pickFastest = [](const QList<ServerNode>& nodes) { return pickFastestNode(nodes); };
    // The number the node rows show for the same node, multiplier and rounding included.
    n.displayLatency = [](const ServerNode& node) -> std::optional<qint64> {
        if (testedSuccessfully(node))
            return displayLatencyOf(node);
        return std::nullopt;
    };
    n.tunnelNode = [] { return KilnCoreService::instance().currentNode(); };
    n.tunnelConnected = [] { return ConnectionServices::tunnel().isConnected(); };
    n.setLastUsedNode = [](const QString& name) { return SettingsService::instance().setLastUsedNode(name); };
    n.toggleFavoriteNode = [](const QString& name) { return SettingsService::instance().toggleFavoriteNode(name); };
    n.takePendingTunReconnect
        = [](std::function<bool()> stillWanted) { return KilnCoreService::instance().takePendingTunReconnect(std::move(stillWanted)); };
    n.tunnelMode = [] { return SettingsService::instance().tunnelMode(); };
    n.setTunnelMode = [](TunnelMode mode) { return SettingsService::instance().setTunnelMode(mode); };
    return n;
}
