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
// Threads: main thread only. Futures complete on the main thread.

#include "app/egress/own_sources/user_subscription.h"
#include "app/egress/own_sources/user_subscription_storage.h"
#include "app/nodes/server_node.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/storage/write_chain.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class UserSubscriptionService {
public:
    // Over the process's secure storage; created on first use, never destroyed.
    static UserSubscriptionService& instance();
    explicit UserSubscriptionService(UserSubscriptionStorage& storage, Clock* clock = nullptr);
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

    UserSubscriptionStorage& m_storage;
    Clock* m_clock;

    QList<UserSubscription> m_subscriptions;
    QHash<QString, QList<ServerNode>> m_nodeCache;
    bool m_loaded = false;
    bool m_chainProxyEnabled = false;
    bool m_chainStateUnreadable = false;
    std::optional<Future<void>> m_loadInFlight;
    QList<RecoveryCandidate> m_pendingConsumes;
    WriteChain m_writeChain;
};
