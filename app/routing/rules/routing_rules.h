#pragma once

// The airport's routing-rules pack for the current tenant: one pack in memory, mirrored in a
// binary cache ("routing_rules.bin", TWRB) with an identity sidecar, an older JSON cache
// migrated once, and refreshes from the service that either carry the rules inline or name a
// TWRB blob by address and digest. A failed or doubtful refresh never replaces the rules in
// force. Every connect asks it for the rules; the shell and the rule pages ask it to refresh.
//
// Threads: main thread. Decoding, encoding, hashing and the files run on workers that get
// copies and hand back new values. Every step re-checks its scope after each wait and stops
// without touching state once the tenant or session changed.

#include "app/routing/rule_account_context.h"
#include "app/routing/rules/airport_rule_snapshot.h"
#include "app/routing/rules/routing_pack_identity.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QObject>

#include <functional>
#include <optional>

class GeoCapability;
class RoutingRulesApi;
class RuleBlobFetcher;

struct RoutingRulesScope {
    QString airportId;
    qint64 sessionGeneration = 0;
    qint64 generation = 0;
    bool operator==(const RoutingRulesScope&) const = default;
};

class RoutingRules : public QObject {
    Q_OBJECT
public:
    static constexpr Duration coldStartWait = std::chrono::seconds(3);
    static constexpr Duration failureMemo = std::chrono::seconds(60);

    static QString binaryFileName() { return QStringLiteral("routing_rules.bin"); }
    static QString identityFileName() { return QStringLiteral("routing_rules.bin.meta.json"); }
    static QString legacyFileName() { return QStringLiteral("routing_rules.json"); }

    // The application-support directory, asked afresh on each use; throws when unknown.
    using DirectoryProvider = std::function<QString()>;

    RoutingRules(RuleAccountContext& account, RoutingRulesApi& api, RuleBlobFetcher& blobs, GeoCapability& geo, DirectoryProvider directory,
        Clock& clock = Clock::instance());
    ~RoutingRules() override;

    static RoutingRules& instance();
    // Installs the process's service (the application's wiring does it once); nullptr for none.
    static void setInstance(RoutingRules* service);

    // The scope of the live tenant and session; a change drops the pack held in memory.
    RoutingRulesScope currentScope();
    bool isScopeCurrent(const RoutingRulesScope& scope) const;
    std::optional<AirportRuleSnapshot> snapshotForScope(const RoutingRulesScope& scope) const;
    // The pack of the current scope, or none.
    std::optional<AirportRuleSnapshot> current();

    // The pack for a connect: waits at most 3 s for a refresh already running when none is
    // held, then refreshes in the background (forced when nothing fresh is held).
    Future<std::optional<AirportRuleSnapshot>> rulesForConnect();
    // Fetches the pack unless a fresh one is held and force is off; joins a running refresh
    // of the same scope. Failures are logged and give the rules in force.
    Future<std::optional<AirportRuleSnapshot>> refresh(bool force);
    // The shell saw the tenant change: a new epoch and nothing held; the shell refreshes next.
    void resetForTenant();
    // Sign-in, logout and the post-update cleanup: memory and disk emptied.
    Future<void> deleteCacheFiles();

    std::optional<RoutingPackIdentity> identity() const { return m_identity; }
    bool isLoaded() const { return m_loaded; }
    qint64 generation() const { return m_generation; }

private:
    struct Outcome;
    struct InFlight {
        RoutingRulesScope scope;
        Future<std::optional<AirportRuleSnapshot>> result;
    };
    struct FailedDownload {
        QString url;
        QString sha256;
        Duration at;
    };

    QCoro::Task<void> ensureLoaded();
    QCoro::Task<void> load(RoutingRulesScope scope);
    QCoro::Task<std::optional<AirportRuleSnapshot>> refreshTask(bool force);
    QCoro::Task<std::optional<AirportRuleSnapshot>> fetchAndApply(RoutingRulesScope scope, std::optional<AirportRuleSnapshot> previous);
    QCoro::Task<std::optional<Outcome>> resolveReply(
        Json reply, RoutingRulesScope scope, std::optional<AirportRuleSnapshot> previous, std::optional<RoutingPackIdentity> identity);
    QCoro::Task<std::optional<Outcome>> inlineOutcome(const Json& reply, const QString& airportId);
    QCoro::Task<std::optional<AirportRuleSnapshot>> rulesForConnectTask();
    Future<void> saveCache(RoutingRulesScope scope, AirportRuleSnapshot snapshot);
    QCoro::Task<void> writeCache(RoutingRulesScope scope, AirportRuleSnapshot snapshot, Future<void> previous);
    QCoro::Task<void> saveIdentity(RoutingRulesScope scope, std::optional<RoutingPackIdentity> identity);
    QCoro::Task<void> deleteCacheFilesTask();
    void recordFailure(const RoutingRulesScope& scope, const QString& url, const QString& sha);
    void dropPack();
    QDateTime now() const;

    RuleAccountContext& m_account;
    RoutingRulesApi& m_api;
    RuleBlobFetcher& m_blobs;
    GeoCapability& m_geo;
    DirectoryProvider m_directory;
    Clock& m_clock;

    std::optional<AirportRuleSnapshot> m_snapshot;
    std::optional<RoutingPackIdentity> m_identity;
    bool m_loaded = false;
    qint64 m_generation = 0;
    std::optional<QString> m_scopeAirportId;
    std::optional<qint64> m_scopeSessionGeneration;
    std::optional<InFlight> m_inFlight;
    std::optional<std::pair<RoutingRulesScope, Future<void>>> m_loadInFlight;
    std::optional<FailedDownload> m_failed;
    Future<void> m_pendingSave = Future<void>::ready();
};
