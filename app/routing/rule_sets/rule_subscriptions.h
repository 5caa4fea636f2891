#pragma once

// The signed-in user's rule sets on the current airport: the groups the user added (from
// the catalogue, from URLs or from rule files), the airport's default groups and the quota,
// mirrored in the preferences file and refreshed from the service. Before each connect it
// turns every enabled group into rule lists; edits apply locally at once and are uploaded in
// the background as queued operations until the service has taken them.
//
// Everything belongs to one account on one airport. A change of airport, session or account
// re-keys the service; an operation begun for the old owner fails with
// RuleSubscriptionScopeChanged at its next check and changes nothing.
//
// Threads: main thread; large entry sets are materialized on workers. List-changing
// operations, replays and refreshes of one scope run one at a time (runSerialized);
// preference writes run one at a time in call order. changed() is emitted synchronously
// whenever a list of the current airport changed in memory.

#include "app/platform/preferences_store.h"
#include "app/routing/rule_account_context.h"
#include "app/routing/rule_sets/pending_rule_creation.h"
#include "app/routing/rule_sets/rule_set_api.h"
#include "app/routing/rule_sets/rule_subscription_entries.h"
#include "app/routing/rule_sets/rule_subscription_errors.h"
#include "app/routing/rule_sets/rule_subscription_scope.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/spawn.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <functional>
#include <optional>

class RuleBlobFetcher;

// The list after a refresh by ids, and for each listed id whether the service took a newer
// upstream version.
struct RuleSubscriptionsRefreshed {
    RuleSubscriptionList subscriptions;
    QHash<QString, bool> wasUpdated;
};

class RuleSubscriptions : public QObject {
    Q_OBJECT
public:
    static constexpr int materializeConcurrency = 3;
    static constexpr Duration materializeBudget = std::chrono::seconds(25);
    static constexpr Duration blobBudget = std::chrono::seconds(20);
    static constexpr qsizetype workerThreshold = 2000;
    static constexpr int editablePageLimit = 500;
    static constexpr int maxEditableEntries = 200000;

    static QString metadataKeyPrefix() { return QStringLiteral("rule_sub_metadata_v1__"); }
    static QString defaultsKeyPrefix() { return QStringLiteral("rule_sub_defaults_v1__"); }
    static QString pendingKeyPrefix() { return QStringLiteral("rule_sub_pending_v1__"); }
    static QString createPendingKeyPrefix() { return QStringLiteral("rule_sub_create_pending_v1__"); }
    static QString accountOwnerKey() { return QStringLiteral("rule_sub_account_owner_v1"); }

    struct Neighbours {
        RuleAccountContext& account;
        RuleSetApi& api;
        PreferencesSource preferences;
        RuleBlobFetcher& blobs;
        // The application-support directory; throws when unknown.
        std::function<QString()> supportDirectory;
        // A forced refresh of the airport's routing-rules pack; none: nothing to refresh.
        std::function<Future<void>()> refreshRoutingRules = {};
        // Queues an operational error event (source, message, error type, context).
        std::function<Future<void>(QString, QString, QString, QString)> reportError = {};
    };

    explicit RuleSubscriptions(Neighbours neighbours, Clock& clock = Clock::instance());
    ~RuleSubscriptions() override;

    static RuleSubscriptions& instance();
    static void setInstance(RuleSubscriptions* service);

    // ---- scope
    RuleSubscriptionScope currentScope();
    bool isScopeCurrent(const RuleSubscriptionScope& scope) const;
    // Throws RuleSubscriptionScopeChanged unless scope is current.
    void requireScope(const RuleSubscriptionScope& scope) const;
    // Logout, a rejected session, the local identity reset: everything of the owner dropped,
    // waiting callers answered with an empty outcome.
    void resetForAirport();
    // The shell saw the tenant change: a new epoch; the per-airport caches stay.
    void rekeyForTenant();

    // ---- stored state
    Future<void> ensureLoaded();
    using StorageStep = std::function<QCoro::Task<void>(PreferencesStore&)>;
    Future<void> enqueueStorageWrite(const RuleSubscriptionScope& scope, StorageStep step);
    Future<void> saveMetadata(const RuleSubscriptionScope& scope, const QString& airportId);
    Future<void> saveDefaults(const RuleSubscriptionScope& scope, const QString& airportId);
    Future<void> savePendingOperations(const RuleSubscriptionScope& scope, const QString& airportId);
    Future<void> savePendingCreates(const RuleSubscriptionScope& scope, const QString& airportId);
    // Sign-in and logout: memory and every "rule_sub_" key of every airport dropped.
    Future<void> clearForAccountChange();

    // ---- reads
    // The airport's groups without empty-id rows, by priority then update time.
    RuleSubscriptionList subscriptionsFor(const RuleSubscriptionScope& scope);
    RuleSubscriptionList defaultGroupsOfCurrentAirport() const;
    QSet<QString> disabledDefaultGroupIds() const;
    std::optional<RuleSubscriptionUsage> usageFor(const QString& airportId) const;
    PendingRuleMutationList pendingMutationsFor(const RuleSubscriptionScope& scope, const QString& subscriptionId) const;
    // Queued operations (not entries) of the current airport for the subscription.
    int pendingChangeCount(const QString& subscriptionId);
    const PendingRuleCreation* findPendingCreation(const QString& airportId, const QString& localId) const;
    std::optional<LocalRuleDraftSyncState> draftSyncState(const QString& localId) const;
    std::optional<RuleSubscriptionEntries> cachedEntries(const QString& subscriptionId) const;
    bool isMetadataDegraded(const QString& airportId) const { return m_metadataDegraded.contains(airportId); }
    bool isFeatureUnavailable(const QString& airportId) const { return m_unsupportedAirports.contains(airportId); }
    bool defaultGroupsKnown(const QString& airportId) const { return m_defaultGroupsKnown.contains(airportId); }
    bool isLoaded() const { return m_loaded; }

    // ---- refresh and connect
    // The list from the service, then the enabled groups materialized.
    Future<QList<RuleSubscriptionEntries>> refresh(bool rethrow = false);
    // On the connect road before the configuration is built.
    Future<void> ensureMetadataForConnect();
    Future<QList<RuleSubscriptionEntries>> materializeAll();
    // One record per enabled group for the core configuration; none when nothing routes.
    Future<std::optional<QList<RuleSubscriptionRouting>>> snapshotForCore();
    void markMetadataRefused(const RuleSubscriptionScope& scope, const std::exception_ptr& error);

    // ---- uploads of queued changes
    void scheduleMutationReplay(const RuleSubscriptionScope& scope, const QString& subscriptionId);
    void scheduleCreationReplay(const RuleSubscriptionScope& scope, const QString& localId);

    // ---- local edits
    Future<LocalRuleEditResult> editLocalEntries(
        const QString& subscriptionId, const RuleEntryList& add, const RuleEntryList& update, const QStringList& remove);
    Future<std::optional<RuleSubscriptionEntries>> editableEntries(const RuleSubscriptionScope& scope, const QString& subscriptionId);
    Future<RuleEntryPage> fetchEntriesPage(
        const QString& subscriptionId, const std::optional<QString>& cursor, const std::optional<RuleEntryAction>& action);
    Future<RuleFileImportResult> importRuleFile(RuleSubscriptionAction defaultAction, const RuleEntryList& entries, const QString& name);
    // The URL's rule set as the service fetched and parsed it; nothing is created yet.
    Future<RuleSubscriptionPreview> preview(const QString& url);
    // A new subscription of the URL, cached and saved; with a preview id the service takes the
    // set it parsed for that preview, without one it fetches the URL itself.
    Future<RuleSubscription> add(
        RuleSubscriptionAction action, const QString& name, const std::optional<QString>& previewId, const QString& url);

    // ---- ordering and enablement
    Future<void> reorder(const QStringList& ids);
    Future<RuleSubscription> setEnabled(bool enabled, const QString& id);
    Future<void> setDefaultGroupEnabled(bool enabled, const QString& groupId);

    // ---- detail actions
    // The record a detail page shows, at once: a group of the current airport with this id,
    // else a default group with this id or default-group id; none for a blank id.
    std::optional<RuleSubscription> findForDetail(const QString& id) const;
    // "user.refresh_rule_subscriptions"; the reply replaces the list and the default groups.
    Future<RuleSubscriptionsRefreshed> refreshSubscriptions(const QStringList& ids = {});
    // A group imported here and not yet created on the service is dropped without a request.
    Future<void> remove(const QString& id);
    // Turns a group into one the user edits; its action, switch and position stay.
    Future<RuleSubscription> forkSubscription(const QString& id);
    // A user-edited copy of an airport default group.
    Future<RuleSubscription> forkDefaultGroup(const QString& groupId);

    // ---- notes and figures kept in memory only
    void setLocalStatus(const QString& airportId, const RuleSubscription& subscription, RuleLocalStatus status);
    void clearLocalStatus(const QString& airportId, const RuleSubscription& subscription);
    void recomputeUsage(const QString& airportId);

    // Runs actions with the same work key one after another, each after the previous one
    // ended (its failure ignored).
    template <typename T>
    Future<T> runSerialized(const RuleSubscriptionScope& scope, const QString& name, std::function<QCoro::Task<T>()> action);

signals:
    void changed();

private:
    QCoro::Task<void> load(RuleSubscriptionScope scope);
    // ensureLoaded, then RuleSubscriptionScopeChanged unless scope is still current.
    QCoro::Task<void> loadInScope(RuleSubscriptionScope scope);
    QCoro::Task<void> storageLink(RuleSubscriptionScope scope, StorageStep step, Future<void> previous);
    QCoro::Task<void> loadFrom(RuleSubscriptionScope scope, std::shared_ptr<PreferencesStore> store);
    QCoro::Task<void> listFromService(RuleSubscriptionScope scope, bool rethrow);
    QCoro::Task<QList<RuleSubscriptionEntries>> refreshTask(bool rethrow);
    QCoro::Task<void> ensureMetadataForConnectTask();
    QCoro::Task<QList<RuleSubscriptionEntries>> materializeAllTask();
    QCoro::Task<std::optional<QList<RuleSubscriptionRouting>>> snapshotForCoreTask();
    QCoro::Task<std::optional<RuleSubscriptionEntries>> materializeOne(RuleSubscriptionScope scope, RuleSubscription subscription);
    QCoro::Task<std::optional<AirportRuleSnapshot>> loadBlob(RuleSubscriptionScope scope, RuleSubscription subscription);
    QCoro::Task<RuleSubscriptionEntries> applyPendingOperations(
        RuleSubscriptionScope scope, AirportRuleSnapshot lists, RuleSubscription subscription, QSet<QString> applied);
    QCoro::Task<RuleMaterializeResult> materializeEntries(
        AirportRuleSnapshot lists, RuleEntryList add, RuleEntryList update, QStringList remove);
    QCoro::Task<void> replayMutations(RuleSubscriptionScope scope, QString subscriptionId);
    QCoro::Task<void> replayCreation(RuleSubscriptionScope scope, QString localId);
    QCoro::Task<std::optional<PendingRuleCreation>> negotiateDraft(RuleSubscriptionScope scope, PendingRuleCreation draft);
    QCoro::Task<LocalRuleEditResult> editLocalEntriesTask(
        RuleSubscriptionScope scope, QString subscriptionId, RuleEntryList add, RuleEntryList update, QStringList remove);
    QCoro::Task<std::optional<RuleSubscriptionEntries>> editableEntriesTask(RuleSubscriptionScope scope, QString subscriptionId);
    QCoro::Task<AirportRuleSnapshot> fetchAllEntries(RuleSubscriptionScope scope, RuleSubscription subscription);
    QCoro::Task<RuleEntryPage> fetchEntriesPageTask(
        QString subscriptionId, std::optional<QString> cursor, std::optional<RuleEntryAction> action);
    QCoro::Task<RuleFileImportResult> importRuleFileTask(
        RuleSubscriptionScope scope, RuleSubscriptionAction defaultAction, RuleEntryList entries, QString name);
    QCoro::Task<RuleSubscriptionPreview> previewTask(RuleSubscriptionScope scope, QString url);
    QCoro::Task<RuleSubscription> addTask(
        RuleSubscriptionScope scope, RuleSubscriptionAction action, QString name, std::optional<QString> previewId, QString url);
    // The record in place of any cached one with the id replaced (at the end), counted, announced and saved.
    QCoro::Task<void> storeSubscription(RuleSubscriptionScope scope, QString airportId, QString replaced, RuleSubscription subscription);
    QCoro::Task<void> reorderTask(RuleSubscriptionScope scope, QStringList ids);
    QCoro::Task<RuleSubscription> setEnabledTask(RuleSubscriptionScope scope, bool enabled, QString id);
    QCoro::Task<void> setDefaultGroupEnabledTask(RuleSubscriptionScope scope, bool enabled, QString groupId);
    QCoro::Task<RuleSubscriptionsRefreshed> refreshSubscriptionsTask(RuleSubscriptionScope scope, QStringList ids);
    QCoro::Task<void> removeTask(RuleSubscriptionScope scope, QString id);
    QCoro::Task<RuleSubscription> forkSubscriptionTask(RuleSubscriptionScope scope, QString id);
    QCoro::Task<RuleSubscription> forkDefaultGroupTask(RuleSubscriptionScope scope, QString groupId);
    // The fork's reply in place of the record with id (or appended), saved.
    QCoro::Task<RuleSubscription> storeFork(RuleSubscriptionScope scope, QString id, RuleSubscription reply);
    QCoro::Task<void> clearForAccountChangeTask();

    void applyListing(const RuleSubscriptionScope& scope, const RuleSubscriptionListReply& reply);
    Future<RuleOperationOutcome> registerWaiter(const QString& operationId);
    void completeWaiter(const QString& operationId, std::optional<RuleSubscription> subscription);
    void clearOwnerState();
    void notifyChanged(const QString& airportId);
    Future<void> saveText(const RuleSubscriptionScope& scope, QString key, std::optional<QString> text, bool withOwner = false);
    QString blobCachePath(const QString& subscriptionId) const;
    QDateTime now() const;
    // The creation time of a new queued operation in microseconds: the clock's, or one past the
    // previous operation's when the clock has not moved on, so two operations made in one tick
    // (the same file imported twice) never share an operation id.
    qint64 nextOperationMicros();

    RuleAccountContext& m_account;
    RuleSetApi& m_api;
    PreferencesSource m_preferences;
    RuleBlobFetcher& m_blobs;
    std::function<QString()> m_supportDirectory;
    std::function<Future<void>()> m_refreshRoutingRules;
    std::function<Future<void>(QString, QString, QString, QString)> m_reportError;
    Clock& m_clock;
    qint64 m_lastOperationMicros = 0;

    qint64 m_generation = 0;
    std::optional<QString> m_airportId;
    std::optional<qint64> m_sessionGeneration;
    std::optional<QString> m_accountOwner;
    bool m_keyed = false;
    QHash<QString, RuleSubscriptionList> m_subscriptions;
    QHash<QString, RuleSubscriptionUsage> m_usage;
    QHash<QString, RuleSubscriptionList> m_defaultGroups;
    QSet<QString> m_defaultGroupsKnown;
    QHash<QString, RuleSubscriptionEntries> m_entries;
    QHash<QString, Future<void>> m_refreshesInFlight;
    QHash<QString, PendingRuleMutationList> m_pendingMutations;
    QHash<QString, Future<void>> m_mutationReplays;
    QHash<QString, Completer<RuleOperationOutcome>> m_waiters;
    QHash<QString, PendingRuleCreationList> m_pendingCreations;
    QHash<QString, Future<void>> m_creationReplays;
    QHash<QString, Future<void>> m_metadataChains;
    QHash<QString, LocalRuleDraftSyncState> m_uploadSyncStates;
    bool m_loaded = false;
    std::optional<Future<void>> m_loadInFlight;
    Future<void> m_storageWriteChain = Future<void>::ready();
    QSet<QString> m_metadataDegraded;
    QSet<QString> m_unsupportedAirports;
    int m_replayedOperations = 0;
};

// Whether a preference key holds rule-set data of the account.
bool isRuleSubscriptionStorageKey(const QString& key);

template <typename T>
Future<T> RuleSubscriptions::runSerialized(const RuleSubscriptionScope& scope, const QString& name, std::function<QCoro::Task<T>()> action)
{
    const QString key = scope.key(name);
    const Future<void> previous = m_metadataChains.value(key, Future<void>::ready());
    Completer<T> result;
    Completer<void> tail;
    m_metadataChains.insert(key, tail.future());
    auto kept = std::make_shared<std::function<QCoro::Task<T>()>>(std::move(action));
    const RuleSubscriptionScope captured = scope;
    QPointer<RuleSubscriptions> self(this);
    previous.onReady([self, kept, result, tail, captured, key]() mutable {
        auto finish = [self, tail, key]() mutable {
            tail.complete();
            if (self && self->m_metadataChains.value(key).sameAs(tail.future()))
                self->m_metadataChains.remove(key);
        };
        if (!self || !self->isScopeCurrent(captured)) {
            result.fail(std::make_exception_ptr(RuleSubscriptionScopeChanged()));
            finish();
            return;
        }
        Future<T> outcome = toFuture((*kept)());
        outcome.onReady([kept, outcome, result, finish]() mutable {
            forwardOutcome(outcome, result);
            finish();
        });
    });
    return result.future();
}
