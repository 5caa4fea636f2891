#pragma once

// Fakes of the core service's ports: each records what the core service asked for and
// answers what the test set.

#include "app/core/kiln_core_neighbours.h"

#include <QStringList>

#include <functional>

class FakeConnectionPort final : public CoreConnectionPort {
public:
    int probes = 0;
    QStringList recoveries;
    QList<std::optional<QString>> recoveryDetails;
    QList<bool> recoveryReports;
    int userDisconnects = 0;
    QList<std::pair<QString, QString>> connectionErrors;

    void probeLiveness() override { ++probes; }
    void recoverFromCoreFailure(const QString& trigger, const std::optional<QString>& detail, bool report) override
    {
        recoveries << trigger;
        recoveryDetails << detail;
        recoveryReports << report;
    }
    Future<void> disconnectByUser() override
    {
        ++userDisconnects;
        return Future<void>::ready();
    }
    void recordConnectionError(const QString& message, const QString& fallback) override { connectionErrors.append({ message, fallback }); }
};

class FakeNetworkPort final : public CoreNetworkPort {
public:
    int watchdogStarts = 0;
    int watchdogStops = 0;
    int restores = 0;
    int tunSessionEnds = 0;
    // The next restore's outcome; failing when set.
    std::function<Future<void>()> restore = [] { return Future<void>::ready(); };
    std::function<Future<bool>()> recoverProxy = [] { return Future<bool>::ready(false); };

    void startSystemProxyWatchdog() override { ++watchdogStarts; }
    void stopSystemProxyWatchdog() override { ++watchdogStops; }
    Future<void> restoreSystemProxy() override
    {
        ++restores;
        return restore();
    }
    Future<bool> recoverDesktopProxyState() override { return recoverProxy(); }
    void endTunSession() override
    {
        ++tunSessionEnds;
        if (onTunSessionEnd)
            onTunSessionEnd();
    }
    std::function<void()> onTunSessionEnd;
};

class FakeEgressPort final : public CoreEgressPort {
public:
    int laneSessionResets = 0;
    int laneSplitClears = 0;
    std::optional<Json> lanePlan;
    QStringList laneEvents;
    int mirelSubscriptions = 0;
    int qualityReports = 0;
    // Answers of the successive quality reports; true once they run out.
    QList<bool> reportAnswers;
    QList<AccountScope> configured;

    void resetLaneSession() override { ++laneSessionResets; }
    void clearLaneSplit() override { ++laneSplitClears; }
    std::optional<Json> activeLanePlan() const override { return lanePlan; }
    void recordLaneEvent(const QString& code, const std::optional<QString>&) override { laneEvents << code; }
    void subscribeMirel() override { ++mirelSubscriptions; }
    Future<bool> reportMirelEntryQuality() override
    {
        ++qualityReports;
        return Future<bool>::ready(reportAnswers.isEmpty() ? true : reportAnswers.takeFirst());
    }
    Future<void> configureAccountScope(const AccountScope& scope) override
    {
        configured << scope;
        return Future<void>::ready();
    }
};

class FakeRoutingPort final : public CoreRoutingPort {
public:
    std::optional<Json> subscriptions;
    CoreRoutingSection routing;
    // The sessions the sections were built for.
    QList<SessionRouting> builds;
    int geoChecks = 0;
    // Runs while the rules are being "fetched", to change the world meanwhile.
    std::function<void()> duringFetch;

    Future<SectionBuild> gatherRouting() override
    {
        if (duringFetch)
            duringFetch();
        return Future<SectionBuild>::ready(SectionBuild([this](const SessionRouting& session) {
            builds << session;
            return routing;
        }));
    }
    Future<std::optional<Json>> ruleSubscriptionSnapshot() override { return Future<std::optional<Json>>::ready(subscriptions); }
    void geoDiagCheck(const Json&) override { ++geoChecks; }
};

class FakeDiagnosticsPort final : public CoreDiagnosticsPort {
public:
    struct Crash {
        QString type, message, stack;
        Json extra;
    };
    struct Event {
        QString context, errorType, message;
        Json details;
        QString source;
    };
    QList<Crash> crashes;
    QList<Event> events;
    QString crashDir = QStringLiteral("/nonexistent-crash-dir");
    PendingFlows pending;
    AcknowledgeFlows acknowledge;
    std::optional<QString> boundVersion;
    int uploadPasses = 0;
    std::function<Json()> snapshotProvider;

    void recordCrash(const QString& type, const QString& message, const QString& stack, const Json& extra) override
    {
        crashes.append({ type, message, stack, extra });
    }
    Future<QString> nativeCrashDir() override { return Future<QString>::ready(crashDir); }
    Future<bool> reportOperationalError(
        const QString& context, const QString& errorType, const QString& message, const Json& details, const QString& source) override
    {
        events.append({ context, errorType, message, details, source });
        return Future<bool>::ready(true);
    }
    void bindFlowUploader(PendingFlows p, AcknowledgeFlows a, const QString& coreVersion) override
    {
        pending = std::move(p);
        acknowledge = std::move(a);
        boundVersion = coreVersion;
    }
    void requestFlowUploadPass() override { ++uploadPasses; }
    void setRuntimeModeSnapshotProvider(std::function<Json()> provider) override { snapshotProvider = std::move(provider); }
};

class FakeSessionPort final : public CoreSessionPort {
public:
    qint64 generation = 1;
    QString airport = QStringLiteral("AIRPORT_3B71E9D04A62");
    QString device;
    std::optional<QString> account;
    SubscriptionSlot slot;
    Json fingerprint = Json::array({ 1, nullptr, 2, nullptr, "https://legacy.example", 3 });

    qint64 sessionGeneration() const override { return generation; }
    QString airportId() const override { return airport; }
    QString deviceId() const override { return device; }
    std::optional<QString> accountHash() const override { return account; }
    SubscriptionSlot subscriptionSlot() const override { return slot; }
    Json controlPlaneFingerprintValues() const override { return fingerprint; }
};

// One of each, kept by the test so it can look at them after handing them over.
struct FakeCorePorts {
    std::shared_ptr<FakeConnectionPort> connection = std::make_shared<FakeConnectionPort>();
    std::shared_ptr<FakeNetworkPort> network = std::make_shared<FakeNetworkPort>();
    std::shared_ptr<FakeEgressPort> egress = std::make_shared<FakeEgressPort>();
    std::shared_ptr<FakeRoutingPort> routing = std::make_shared<FakeRoutingPort>();
    std::shared_ptr<FakeDiagnosticsPort> diagnostics = std::make_shared<FakeDiagnosticsPort>();
    std::shared_ptr<FakeSessionPort> session = std::make_shared<FakeSessionPort>();

    void installInto(KilnCoreNeighbours& n) const
    {
        n.connection = connection;
        n.network = network;
        n.egress = egress;
        n.routing = routing;
        n.diagnostics = diagnostics;
        n.session = session;
    }
};
