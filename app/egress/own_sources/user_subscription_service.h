#pragma once

// The user's own subscriptions and the chain proxy switch, kept sealed in secure storage
// under "user_subscriptions" (the list, see user_subscription.h) and "chain_proxy_enabled"
// ("true" or "false").
//
// The list is loaded once per process; concurrent callers of ensureLoaded share one run and
// a failed run is retried by the next caller. The load brings back entries that secure
// storage kept from quarantined earlier values, except those removed since they were added
// (removals are noted in the backup record before an entry goes).
//
// Changes that read and rewrite several entries go through serialized(); add and remove
// write the whole list directly, so the last write wins. Secure storage orders the writes.
//
// The chain exit (user_subscription_chain_exit.cpp): one node of one subscription, recorded by
// the SHA-256 of its canonical outbound description, becomes the second hop behind the
// service's node. The state is off, on with an exit, on without one, or unverified (the
// stored switch could not be read); a change acts at the next connect.
//
// Threads: main thread only. Futures complete on the main thread.

#include "app/core/outbound_chain_capability.h"
#include "app/egress/own_sources/user_subscription.h"
#include "app/egress/own_sources/user_subscription_storage.h"
#include "app/nodes/server_node.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/storage/write_chain.h"
#include "app/transport/tether_response.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class UserSubscriptionService {
public:
    // The answer to a GET of a personal subscription URL (status and body).
    using Download = std::function<Future<TetherResponse>(const QString& url)>;

    // Over the process's secure storage; created on first use, never destroyed.
    static UserSubscriptionService& instance();
    // download empty: the shared HTTP client with the subscription User-Agent.
    explicit UserSubscriptionService(UserSubscriptionStorage& storage, Clock* clock = nullptr, Download download = {});
    UserSubscriptionService(const UserSubscriptionService&) = delete;
    UserSubscriptionService& operator=(const UserSubscriptionService&) = delete;

    // Done at once when loaded; otherwise starts the load or joins the one running. Fails
    // with the load's error (SecureStorageLockedError, SecureStorageAdoptionDeferredError or
    // any other), for every caller that joined.
    Future<void> ensureLoaded();
    // ensureLoaded, failing with ChainProxyError "chain_storage_unavailable" instead.
    Future<void> requireLoaded();
    // ensureLoaded; then UserSubscriptionStateError "subscription list not loaded" when not
    // loaded.
    Future<void> requireListLoaded();

    // Start-up: waits while the store is locked (60 s per wait) and retries the load until it
    // succeeds; a deferred adoption first waits for the seal gate (60 s). Other errors fail.
    Future<void> ensureLoadedAfterUnlock();
    // Start-up: the load, the store's write in flight, then a merge-restore on the write
    // chain. Never fails; a failure is logged.
    Future<void> backgroundMergeRestore();

    // Merges entries back from secure storage's backup of the list (see the class comment).
    Future<void> mergeRestore();

    // UserSubscriptionStateError "subscription list not loaded" before the load; else writeList.
    Future<void> save();
    // Retries the pending consumes of merged backups, then writes the list as it is now.
    Future<void> writeList();
    // Runs action once every earlier serialized action has finished, whatever its outcome.
    // The result is the action's own; the chain itself never fails.
    template <typename T> Future<T> serialized(std::function<QCoro::Task<T>()> action) { return m_writeChain.run<T>(std::move(action)); }

    // Stores the switch; chainProxyEnabled() is left as it is.
    Future<void> setChainProxyEnabled(bool enabled);
    // requireListLoaded, append at the end, save.
    Future<void> addSubscription(const UserSubscription& entry);
    // requireListLoaded; notes the removal of every entry with id (by id and by trimmed url)
    // in the backup record, then drops them and their cached nodes and saves. A failing note
    // removes nothing.
    Future<void> removeSubscription(const QString& id);

    bool loaded() const { return m_loaded; }
    const QList<UserSubscription>& subscriptions() const { return m_subscriptions; }
    // Nodes of each subscription's last fetch, by subscription id; memory only.
    const QHash<QString, QList<ServerNode>>& nodeCache() const { return m_nodeCache; }
    bool chainProxyEnabled() const { return m_chainProxyEnabled; }
    // The stored switch could not be read at load: the chain state is unverified.
    bool chainStateUnreadable() const { return m_chainStateUnreadable; }
    // Merged backups whose consume failed; retried before each write.
    int pendingConsumeCount() const { return int(m_pendingConsumes.size()); }

    // --- the chain exit ---

    // Lowercase hex SHA-256 of the node's outbound description in canonical (sorted-key)
    // compact JSON: any change of address, port, credentials or transport is a new node.
    static QString nodeIdentity(const ServerNode& node);
    // The first node whose identity is the entry's exit key; none without a key.
    static std::optional<ServerNode> findChainExitNode(const UserSubscription& entry, const QList<ServerNode>& nodes);

    // The body of a 2xx answer; any other status fails with UserSubscriptionDownloadError.
    Future<QString> download(const QString& url);
    // Share links parse offline, a URL is downloaded; a non-empty result is cached, counted,
    // stamped and saved. An empty download gives no nodes and changes nothing; a failed one
    // (a status other than 2xx included) changes nothing either.
    Future<QList<ServerNode>> fetchNodes(const UserSubscription& entry);
    // Every subscription's nodes in list order; a failing one contributes its cached nodes.
    Future<QList<ServerNode>> refreshAll();

    // Whether a chain exit is in force (unverified counts); false before the load.
    bool chainExitActive() const;
    // The exit node for a connect with this core, none when chain proxy is off, else a
    // ChainProxyError. Never changes the selection.
    Future<std::optional<ServerNode>> refreshChainExit(const OutboundChainCapability& capability);
    // Turns chain proxy on with node of entry as the only exit; rolled back when the list
    // cannot be saved.
    Future<void> selectChainExit(const UserSubscription& entry, const ServerNode& node);
    // Turns chain proxy off and clears every exit.
    Future<void> disableChainProxy();

    // The stored list decoded; never fails: an unusable text gives an empty list and a
    // malformed element is skipped, each with a log line.
    static QList<UserSubscription> decodeList(const std::optional<QString>& text);

private:
    enum class StoredSwitch { absent, unreadable, on, off };

    QCoro::Task<void> load();
    QCoro::Task<StoredSwitch> readSwitch();
    QCoro::Task<void> mergeRestoreTask();
    QCoro::Task<void> writeListTask();
    QCoro::Task<void> retryPendingConsumes();
    QCoro::Task<void> afterUnlockTask();
    QCoro::Task<void> backgroundMergeRestoreTask();
    QCoro::Task<void> requireLoadedTask();
    QCoro::Task<void> requireListLoadedTask();
    QCoro::Task<void> addTask(UserSubscription entry);
    QCoro::Task<void> removeTask(QString id);
    QCoro::Task<QString> downloadTask(QString url);
    QCoro::Task<QList<ServerNode>> fetchTask(UserSubscription entry);
    QCoro::Task<QList<ServerNode>> refreshAllTask();
    QCoro::Task<std::optional<ServerNode>> refreshChainExitTask(OutboundChainCapability capability);
    QCoro::Task<void> selectTask(UserSubscription entry, ServerNode node);
    QCoro::Task<void> disableTask();

    UserSubscriptionStorage& m_storage;
    Clock* m_clock;
    Download m_download;

    QList<UserSubscription> m_subscriptions;
    QHash<QString, QList<ServerNode>> m_nodeCache;
    bool m_loaded = false;
    bool m_chainProxyEnabled = false;
    bool m_chainStateUnreadable = false;
    std::optional<Future<void>> m_loadInFlight;
    QList<RecoveryCandidate> m_pendingConsumes;
    WriteChain m_writeChain;
};
