// The chain exit operations of UserSubscriptionService: fetching the nodes of a personal
// subscription, the exit's identity, and choosing, clearing and resolving the exit.

#include "app/egress/chain_proxy_error.h"
#include "app/egress/own_sources/user_subscription_errors.h"
#include "app/egress/own_sources/user_subscription_service.h"
#include "app/log/log_redaction.h"
#include "app/log/secure_logger.h"
#include "app/nodes/core_outbounds.h"
#include "app/nodes/share_links.h"
#include "app/nodes/subscription_sources.h"
#include "app/platform/crypto.h"
#include "app/runtime/json.h"
#include "app/runtime/spawn.h"
#include "app/transport/tether_client.h"

#include <algorithm>

namespace {

void userSubscriptionChainExitLog(const QString& text)
{
    appLog(QStringLiteral("[UserSubscriptionService] ") + text);
}

QCoro::Task<TetherResponse> getThroughSharedClient(QString url)
{
    // The caller's User-Agent replaces the client's own.
    const HttpHeaders headers { { QStringLiteral("User-Agent"), QString::fromLatin1(subscriptionUserAgent) } };
    co_return co_await TetherClient::instance().get(std::move(url), headers);
}

} // namespace

QString UserSubscriptionService::nodeIdentity(const ServerNode& node)
{
    return Crypto::hex(Crypto::sha256(canonicalJson(node.toOutboundJson())));
}

std::optional<ServerNode> UserSubscriptionService::findChainExitNode(const UserSubscription& entry, const QList<ServerNode>& nodes)
{
    if (!entry.hasChainExit())
        return std::nullopt;
    for (const ServerNode& node : nodes) {
        try {
            if (nodeIdentity(node) == *entry.chainExitNodeKey)
                return node;
        } catch (...) {
            // A node without an outbound form has no identity and cannot be the exit.
        }
    }
    return std::nullopt;
}

bool UserSubscriptionService::chainExitActive() const
{
    if (!m_loaded)
        return false;
    if (m_chainStateUnreadable)
        return true;
    if (!m_chainProxyEnabled)
        return false;
    return std::any_of(m_subscriptions.cbegin(), m_subscriptions.cend(), [](const UserSubscription& s) { return s.hasChainExit(); });
}

// --- fetching ------------------------------------------------------------------------------

Future<QString> UserSubscriptionService::download(const QString& url)
{
    return toFuture(downloadTask(url));
}

QCoro::Task<QString> UserSubscriptionService::downloadTask(QString url)
{
    TetherResponse response;
    if (m_download) {
        const Future<TetherResponse> answered = m_download(url);
        response = co_await answered;
    } else {
        QCoro::Task<TetherResponse> getting = getThroughSharedClient(std::move(url));
        response = co_await std::move(getting);
    }
    // An error page (404, 503, a captive portal's 302) parses to no nodes; taking it would wipe
    // the cached exit nodes and report success.
    if (response.statusCode < 200 || response.statusCode > 299)
        throw UserSubscriptionDownloadError(response.statusCode);
    co_return response.body;
}

Future<QList<ServerNode>> UserSubscriptionService::fetchNodes(const UserSubscription& entry)
{
    return toFuture(fetchTask(entry));
}

QCoro::Task<QList<ServerNode>> UserSubscriptionService::fetchTask(UserSubscription entry)
{
    const QString source = entry.url.trimmed();
    std::exception_ptr failure;
    QList<ServerNode> nodes;
    try {
        if (isShareLink(source)) {
            nodes = parseShareLinks(source);
        } else {
            QCoro::Task<QString> fetched = downloadTask(source);
            const QString body = co_await std::move(fetched);
            if (body.isEmpty())
                co_return QList<ServerNode> {};
            nodes = parseSubscriptionContent(body, [](const QString& line) { appLog(line); });
        }
        m_nodeCache.insert(entry.id, nodes);
        const qint64 now = m_clock->wallNowMicros();
        for (UserSubscription& stored : m_subscriptions) {
            if (stored.id != entry.id)
                continue;
            stored.nodeCount = nodes.size();
            stored.lastUpdatedAtMicros = now;
        }
        co_await save();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        userSubscriptionChainExitLog(
            QStringLiteral("Failed to fetch subscription ") + entry.name + QStringLiteral(": ") + redactedErrorText(failure));
        std::rethrow_exception(failure);
    }
    userSubscriptionChainExitLog(QStringLiteral("Parsed ") + QString::number(nodes.size()) + QStringLiteral(" nodes from ") + entry.name);
    co_return nodes;
}

Future<QList<ServerNode>> UserSubscriptionService::refreshAll()
{
    return toFuture(refreshAllTask());
}

QCoro::Task<QList<ServerNode>> UserSubscriptionService::refreshAllTask()
{
    co_await requireListLoaded();
    QList<ServerNode> all;
    const QList<UserSubscription> entries = m_subscriptions;
    for (const UserSubscription& entry : entries) {
        std::exception_ptr failure;
        try {
            QCoro::Task<QList<ServerNode>> fetched = fetchTask(entry);
            all += co_await std::move(fetched);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            userSubscriptionChainExitLog(
                QStringLiteral("Refresh failed for ") + entry.name + QStringLiteral(": ") + redactedErrorText(failure));
            all += m_nodeCache.value(entry.id);
        }
    }
    co_return all;
}

// --- the exit for a connect ----------------------------------------------------------------

Future<std::optional<ServerNode>> UserSubscriptionService::refreshChainExit(const OutboundChainCapability& capability)
{
    return toFuture(refreshChainExitTask(capability));
}

QCoro::Task<std::optional<ServerNode>> UserSubscriptionService::refreshChainExitTask(OutboundChainCapability capability)
{
    co_await requireLoaded();
    if (m_chainStateUnreadable)
        throw ChainProxyError(QStringLiteral("chain_intent_unverified"),
            QStringLiteral("Chain proxy settings could not be read; re-select your exit or turn chain proxy off."));
    if (!m_chainProxyEnabled)
        co_return std::nullopt;
    const auto holder
        = std::find_if(m_subscriptions.cbegin(), m_subscriptions.cend(), [](const UserSubscription& s) { return s.hasChainExit(); });
    if (holder == m_subscriptions.cend())
        throw ChainProxyError(QStringLiteral("chain_exit_unavailable"),
            QStringLiteral("Chain proxy is enabled but no personal exit selection is available."));
    const UserSubscription entry = *holder;
    if (!capability.chainingUsable())
        throw ChainProxyError(
            QStringLiteral("chain_core_unsupported"), QStringLiteral("The loaded core does not support fail-closed two-hop TCP chaining."));
    std::optional<ServerNode> exit = findChainExitNode(entry, m_nodeCache.value(entry.id));
    if (!exit) {
        std::exception_ptr failure;
        QList<ServerNode> fresh;
        try {
            QCoro::Task<QList<ServerNode>> fetched = fetchTask(entry);
            fresh = co_await std::move(fetched);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            throw ChainProxyError(QStringLiteral("chain_exit_unavailable"),
                QStringLiteral("Unable to refresh the selected personal chain exit: ") + redactedErrorText(failure));
        exit = findChainExitNode(entry, fresh);
    }
    if (!exit)
        throw ChainProxyError(
            QStringLiteral("chain_exit_unavailable"), QStringLiteral("The selected personal chain exit no longer exists."));
    if (!isChainSafeTcpNode(*exit))
        throw ChainProxyError(QStringLiteral("chain_exit_protocol_unsupported"),
            QStringLiteral("The selected personal node is not a supported TCP chain exit."));
    co_return exit;
}

// --- choosing and clearing -----------------------------------------------------------------

Future<void> UserSubscriptionService::selectChainExit(const UserSubscription& entry, const ServerNode& node)
{
    return serialized<void>([this, entry, node] { return selectTask(entry, node); });
}

QCoro::Task<void> UserSubscriptionService::selectTask(UserSubscription entry, ServerNode node)
{
    co_await requireLoaded();
    if (!isChainSafeTcpNode(node))
        throw ChainProxyError(
            QStringLiteral("chain_exit_protocol_unsupported"), QStringLiteral("Selected personal node is not a supported TCP chain exit."));
    const bool wasEnabled = m_chainProxyEnabled;
    const QList<UserSubscription> before = m_subscriptions;
    co_await setChainProxyEnabled(true);
    m_chainProxyEnabled = true;
    m_chainStateUnreadable = false;
    std::exception_ptr failure;
    try {
        const QString key = nodeIdentity(node);
        for (UserSubscription& stored : m_subscriptions) {
            stored.chainExitNodeKey.reset();
            stored.chainExitNodeName.reset();
            if (stored.id == entry.id) {
                stored.chainExitNodeKey = key;
                stored.chainExitNodeName = node.name();
            }
        }
        co_await save();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    // Back to the keys and names from before, entry by entry (ids may repeat, so by
    // position while the ids agree; an import may have appended meanwhile).
    for (qsizetype i = 0; i < m_subscriptions.size() && i < before.size(); ++i) {
        if (m_subscriptions[i].id != before[i].id)
            break;
        m_subscriptions[i].chainExitNodeKey = before[i].chainExitNodeKey;
        m_subscriptions[i].chainExitNodeName = before[i].chainExitNodeName;
    }
    m_chainProxyEnabled = wasEnabled;
    if (!wasEnabled) {
        try {
            co_await setChainProxyEnabled(false);
        } catch (...) {
            userSubscriptionChainExitLog(QStringLiteral("Chain proxy switch rollback failed"));
        }
    }
    std::rethrow_exception(failure);
}

Future<void> UserSubscriptionService::disableChainProxy()
{
    return serialized<void>([this] { return disableTask(); });
}

QCoro::Task<void> UserSubscriptionService::disableTask()
{
    co_await requireLoaded();
    co_await setChainProxyEnabled(false);
    m_chainProxyEnabled = false;
    m_chainStateUnreadable = false;
    bool changed = false;
    for (UserSubscription& stored : m_subscriptions) {
        if (!stored.chainExitNodeKey && !stored.chainExitNodeName)
            continue;
        stored.chainExitNodeKey.reset();
        stored.chainExitNodeName.reset();
        changed = true;
    }
    if (changed)
        co_await save();
}
