#include "app/presenters/chain_proxy_dialog_state.h"

#include "app/egress/chain_proxy_error.h"
#include "app/egress/own_sources/user_subscription_errors.h"
#include "app/egress/own_sources/user_subscription_service.h"
#include "app/nodes/core_outbounds.h"
#include "app/nodes/share_links.h"
#include "app/nodes/subscription_sources.h"
#include "app/runtime/spawn.h"

#include <QPointer>
#include <QUrl>

namespace {

constexpr int kNameCut = 30;

} // namespace

ChainProxyDialogState::ChainProxyDialogState(UserSubscriptionService& service, OutboundChainCapability capability, Texts texts,
    WithTraceId withTraceId, Clock* clock, QObject* parent)
    : QAbstractListModel(parent)
    , m_service(service)
    , m_capability(std::move(capability))
    , m_texts(std::move(texts))
    , m_withTraceId(std::move(withTraceId))
    , m_clock(clock ? clock : &Clock::instance())
{
    rebuildRows();
}

bool ChainProxyDialogState::unverified() const
{
    return m_service.chainStateUnreadable();
}

bool ChainProxyDialogState::disableOffered() const
{
    return m_service.chainExitActive();
}

bool ChainProxyDialogState::isImportable(const QString& trimmed)
{
    if (trimmed.isEmpty())
        return false;
    if (isShareLink(trimmed))
        return true;
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

QString ChainProxyDialogState::displayNameFor(const QString& trimmed)
{
    if (isShareLink(trimmed)) {
        try {
            const QList<ServerNode> nodes = parseShareLinks(trimmed);
            if (!nodes.isEmpty() && !nodes.first().name().isEmpty())
                return nodes.first().name();
        } catch (...) {
            // The scheme then names it.
        }
        return trimmed.section(QStringLiteral("://"), 0, 0).toUpper();
    }
    const QUrl url(trimmed, QUrl::StrictMode);
    if (url.isValid())
        return url.host();
    return trimmed.size() > kNameCut ? trimmed.left(kNameCut) + QStringLiteral("...") : trimmed;
}

bool ChainProxyDialogState::isUdpOrQuicNode(const ServerNode& node)
{
    const QString protocol = node.protocol();
    if (protocol == QLatin1String("hysteria2") || protocol == QLatin1String("tuic") || protocol == QLatin1String("wireguard"))
        return true;
    const QString network = node.network().value_or(QString()).trimmed().toLower();
    return network == QLatin1String("udp") || network == QLatin1String("quic") || network == QLatin1String("kcp");
}

void ChainProxyDialogState::rebuildRows()
{
    QList<ChainProxyRow> rows;
    const QHash<QString, QList<ServerNode>>& cache = m_service.nodeCache();
    const bool enabled = m_service.chainProxyEnabled();
    for (const UserSubscription& subscription : m_service.subscriptions()) {
        const auto cached = cache.constFind(subscription.id);
        if (cached == cache.constEnd())
            continue;
        for (const ServerNode& node : *cached) {
            ChainProxyRow row { subscription, node, false, false, QString() };
            row.chainSafe = isChainSafeTcpNode(node);
            try {
                row.selected = enabled && subscription.hasChainExit()
                    && *subscription.chainExitNodeKey == UserSubscriptionService::nodeIdentity(node);
            } catch (...) {
                row.selected = false; // a node without an outbound form has no identity
            }
            if (row.chainSafe)
                row.secondLine = subscription.name + QStringLiteral(" \u00B7 ") + node.protocol().toUpper();
            else
                row.secondLine = isUdpOrQuicNode(node) ? m_texts.udpNodeReason : m_texts.unadvertisedReason;
            rows.append(std::move(row));
        }
    }
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

void ChainProxyDialogState::setError(std::optional<QString> text)
{
    m_errorText = std::move(text);
}

void ChainProxyDialogState::finish(bool changed)
{
    if (m_finished)
        return;
    m_finished = true;
    emit closeRequested(changed);
}

// --- the actions -------------------------------------------------------------------------

Future<void> ChainProxyDialogState::start()
{
    return toFuture(startTask());
}

QCoro::Task<void> ChainProxyDialogState::startTask()
{
    const QPointer<ChainProxyDialogState> self(this);
    if (!m_capability.chainingUsable()) {
        m_busy = false;
        setError(m_texts.unsupportedCore);
        emit stateChanged();
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await m_service.ensureLoaded();
        if (!self)
            co_return;
        rebuildRows();
        if (!m_service.subscriptions().isEmpty() && m_rows.isEmpty()) {
            const Future<QList<ServerNode>> refreshed = m_service.refreshAll();
            co_await refreshed;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !m_shown)
        co_return;
    rebuildRows();
    if (failure)
        setError(m_withTraceId(failure, QStringLiteral("chain-proxy-load"), m_texts.loadFailed));
    else if (!m_service.subscriptions().isEmpty() && m_rows.isEmpty())
        setError(m_withTraceId(
            std::make_exception_ptr(UserSubscriptionStateError(QStringLiteral("chain proxy subscriptions produced no nodes"))),
            QStringLiteral("chain-proxy-load"), m_texts.loadFailed));
    m_busy = false;
    emit stateChanged();
}

Future<void> ChainProxyDialogState::refresh()
{
    if (m_busy)
        return Future<void>::ready();
    return toFuture(refreshTask());
}

QCoro::Task<void> ChainProxyDialogState::refreshTask()
{
    const QPointer<ChainProxyDialogState> self(this);
    m_busy = true;
    setError(std::nullopt);
    emit stateChanged();
    std::exception_ptr failure;
    try {
        const Future<QList<ServerNode>> refreshed = m_service.refreshAll();
        co_await refreshed;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !m_shown)
        co_return;
    rebuildRows();
    if (failure)
        setError(m_withTraceId(failure, QStringLiteral("chain-proxy-refresh"), m_texts.refreshFailed));
    else if (m_rows.isEmpty())
        setError(m_texts.noNodesReturned);
    m_busy = false;
    emit stateChanged();
}

Future<void> ChainProxyDialogState::importText(const QString& text)
{
    if (m_importing)
        return Future<void>::ready();
    return toFuture(importTask(text.trimmed()));
}

QCoro::Task<void> ChainProxyDialogState::importTask(QString text)
{
    const QPointer<ChainProxyDialogState> self(this);
    if (!isImportable(text)) {
        setError(m_texts.invalidImport);
        emit stateChanged();
        co_return;
    }
    m_importing = true;
    setError(std::nullopt);
    emit stateChanged();
    std::exception_ptr failure;
    std::optional<QString> addedId;
    try {
        co_await m_service.ensureLoaded();
        std::optional<UserSubscription> existing;
        for (const UserSubscription& subscription : m_service.subscriptions()) {
            if (subscription.url == text) {
                existing = subscription;
                break;
            }
        }
        UserSubscription entry;
        if (existing) {
            entry = *existing;
        } else {
            const qint64 now = m_clock->wallNowMicros();
            entry.id = QStringLiteral("chain-") + QString::number(now);
            entry.url = text;
            entry.name = displayNameFor(text);
            entry.addedAtMicros = now;
            const Future<void> added = m_service.addSubscription(entry);
            co_await added;
            addedId = entry.id;
        }
        const Future<QList<ServerNode>> fetched = m_service.fetchNodes(entry);
        const QList<ServerNode> nodes = co_await fetched;
        if (nodes.isEmpty())
            throw UserSubscriptionStateError(QStringLiteral("empty subscription"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && addedId) {
        try {
            const Future<void> removed = m_service.removeSubscription(*addedId);
            co_await removed;
        } catch (...) {
            // The import failed already; a failed removal leaves the entry behind.
        }
    }
    if (!self || !m_shown)
        co_return;
    rebuildRows();
    if (failure)
        setError(m_withTraceId(failure, QStringLiteral("chain-proxy-import"), m_texts.importFailed));
    else
        emit importSucceeded();
    m_importing = false;
    emit stateChanged();
}

Future<void> ChainProxyDialogState::select(int row)
{
    if (row < 0 || row >= m_rows.size() || !m_rows.at(row).chainSafe)
        return Future<void>::ready();
    return toFuture(finishingTask([this, chosen = m_rows.at(row)] { return m_service.selectChainExit(chosen.subscription, chosen.node); },
        QStringLiteral("chain-proxy-select"), &Texts::selectFailed));
}

QCoro::Task<void> ChainProxyDialogState::finishingTask(std::function<Future<void>()> action, QString traceTag, QString Texts::*fallback)
{
    const QPointer<ChainProxyDialogState> self(this);
    std::exception_ptr failure;
    std::optional<QString> ownMessage;
    try {
        const Future<void> done = action();
        co_await done;
    } catch (const ChainProxyError& error) {
        failure = std::current_exception();
        ownMessage = error.message();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !m_shown)
        co_return;
    if (!failure) {
        finish(true);
        co_return;
    }
    setError(m_withTraceId(failure, traceTag, ownMessage.value_or(m_texts.*fallback)));
    rebuildRows();
    emit stateChanged();
}

Future<void> ChainProxyDialogState::disable()
{
    return toFuture(
        finishingTask([this] { return m_service.disableChainProxy(); }, QStringLiteral("chain-proxy-disable"), &Texts::disableFailed));
}

void ChainProxyDialogState::cancel()
{
    finish(false);
}

// --- the model ---------------------------------------------------------------------------

int ChainProxyDialogState::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ChainProxyDialogState::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const ChainProxyRow& row = m_rows.at(index.row());
    switch (role) {
    case nameRole:
        return row.node.name();
    case secondLineRole:
        return row.secondLine;
    case chainSafeRole:
        return row.chainSafe;
    case selectedRole:
        return row.selected;
    default:
        return {};
    }
}

QHash<int, QByteArray> ChainProxyDialogState::roleNames() const
{
    return { { nameRole, "name" }, { secondLineRole, "secondLine" }, { chainSafeRole, "chainSafe" }, { selectedRole, "selected" } };
}
