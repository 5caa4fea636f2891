#pragma once

// The authentication gate over fakes of all its neighbours: the session cache, the account
// caches, the tunnel and device services, the offline-trust record, the prerequisites and the
// security initialisation (completed by the test), and a user-information probe whose answer
// the test picks. Marks, trace completions and issue reports are recorded, or go to a tracer
// of the test through the process's own wiring.

#include "app/auth/auth_gate.h"
#include "app/auth/quick_login_handler.h"
#include "app/auth/session_validation.h"
#include "app/platform/deep_links.h"
#include "app/runtime/spawn.h"
#include "app/runtime/virtual_clock.h"
#include "app/startup/auth_gate_wiring.h"
#include "app/startup/startup_tracer.h"
#include "app/transport/encrypted_http_errors.h"
#include "tests/support/fake_auth_gate_prompts.h"
#include "tests/support/fake_auth_gate_services.h"
#include "tests/support/fake_auth_neighbours.h"
#include "tests/support/fake_auth_sessions.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/ready_task.h"

#include <QStringList>

// How the service answers the user-information probe.
enum class Probe { accept, reject, hang, unreachable };

class AuthGateRig {
public:
    using View = AuthGate::View;

    explicit AuthGateRig(VirtualClock& clock)
        : m_clock(clock)
    {
        source = [this] { return Future<std::shared_ptr<PreferencesStore>>::ready(std::shared_ptr<PreferencesStore>(prefs)); };
        validation = std::make_unique<SessionValidation>(source, m_clock);
    }
    ~AuthGateRig() { endGate(); }
    // Ends the gate and what it still waits for: hung probes, held stops and the start's
    // unanswered steps fail while it exists to hear them, and the pauses left on the clock
    // run out after it is gone (its waits check it is alive).
    void endGate()
    {
        probe = Probe::unreachable;
        services.releaseHeldStops();
        prerequisites.failWith(AppError(QStringLiteral("test"), QStringLiteral("test over")));
        security.failWith(AppError(QStringLiteral("test"), QStringLiteral("test over")));
        const auto pending = std::move(hungProbes);
        for (const Completer<void>& hung : pending)
            Completer<void>(hung).failWith(EncryptedHttpException(QStringLiteral("connection refused"), 0));
        gate.reset();
        for (int i = 0; i < 1000 && m_clock.advanceToNextTimer(); ++i) { }
    }
    VirtualClock& vclock() { return m_clock; }

    AuthGate::Dependencies deps()
    {
        AuthGate::Dependencies d;
        d.sessions = &sessions;
        d.neighbours = &neighbours;
        d.services = servicesOverride ? servicesOverride : &services;
        d.bundles = &services;
        d.egress = &services;
        d.fetchNodes = [] { return Future<QList<ServerNode>>::ready({}); };
        d.autoConnectWatch.tunnelConnected = [this] { return tunnelUp; };
        d.autoConnectWatch.onTunnelConnected = [this](std::function<void(bool)> seen) {
            tunnelListeners.append(std::move(seen));
            return QMetaObject::Connection();
        };
        d.autoConnectWatch.resumed = [this] { return resumed; };
        d.autoConnectWatch.backgrounded = [this] { return backgrounded; };
        d.validation = validation.get();
        d.clock = &m_clock;
        d.startSecurityInit = [this] { return security.future(); };
        d.httpClientReady = [] { return Future<void>::ready(); };
        d.refreshApiAuthCache = []() -> QCoro::Task<void> { co_return; };
        d.readSessionToken = [this] { return readyTask(token); };
        d.accountOwner = []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("user-7"); };
        d.userInfo = [this](bool freshClient) {
            freshProbes += freshClient ? 1 : 0;
            return probeTask();
        };
        d.serverLogout = [this] {
            neighbours.calls << QStringLiteral("server_logout");
            token.reset();
            return doneTask();
        };
        d.clearStoredAuth = [this] {
            neighbours.calls << QStringLiteral("stored_auth");
            return doneTask();
        };
        d.airportId = [] { return QStringLiteral("AIRPORT_3B71E9D04A62"); };
        d.reloadConfig = []() -> QCoro::Task<void> { co_return; };
        d.mark = [this](const QString& phase, const QString& detail) {
            marks << (detail.isEmpty() ? phase : phase + QStringLiteral(" | ") + detail);
        };
        d.completeTrace = [this](const QString& phase) { completions << phase; };
        d.uiHidden = [this] { return hidden; };
        d.waitUntilUnlocked = [this](Duration) {
            ++unlockWaits;
            return readyTask(unlockAfterWaits > 0 && unlockWaits >= unlockAfterWaits);
        };
        d.retryUnlock = [] { return readyTask(false); };
        d.waiveDeviceIdentity = [this] {
            ++waivers;
            return doneTask();
        };
        d.resetStartupSignIn = [this](bool acceptLostLogout) {
            resetCalls << acceptLostLogout;
            services.calls << QStringLiteral("sign_in_reset");
            return resetAnswer(acceptLostLogout);
        };
        d.reportStartupIssue = [this](QString code, QString, QString, Json extra) {
            reports << code;
            reportExtras << extra;
            return doneTask();
        };
        d.connectivityKinds = [this] {
            if (!connectivity)
                throw AppError(QStringLiteral("connectivity_unavailable"), QStringLiteral("no answer"));
            return *connectivity;
        };
        d.launchId = [this] { return launchId; };
        d.quickLogin = &quickLogin;
        d.links = &links;
        // The process's wiring over a tracer of the test: marks, completion and issue reports
        // then reach that tracer instead of the lists above.
        if (tracer)
            traceAuthGateTo(d, *tracer, issueContext, m_clock);
        return d;
    }
    QCoro::Task<UserInfo> probeTask()
    {
        ++probes;
        switch (probe) {
        case Probe::accept:
            co_return UserInfo { QStringLiteral("a@b.test"), 0, 0, 0, 0, QStringLiteral("uuid-7") };
        case Probe::reject: {
            EncryptedHttpFlags flags;
            flags.serverVerified = true;
            throw EncryptedHttpException(QStringLiteral("会话已过期"), 2002, flags);
        }
        case Probe::hang: {
            // Never answers while the test runs.
            Completer<void> hung;
            hungProbes.push_back(hung);
            co_await hung.future();
            break;
        }
        case Probe::unreachable:
            break;
        }
        throw EncryptedHttpException(QStringLiteral("connection refused"), 0);
    }
    void startGate(bool prerequisitesDone = true, bool securityOk = true)
    {
        gate = std::make_unique<AuthGate>(prerequisites.future(), deps());
        gate->setPrompts(&prompts);
        QObject::connect(gate.get(), &AuthGate::changed, gate.get(), [this] { views << gate->view(); });
        views << gate->view();
        if (securityOk)
            security.complete(AuthGate::SecurityInitResult { true, std::nullopt });
        if (prerequisitesDone)
            prerequisites.complete();
        gate->start();
        settle();
    }
    void settle(Duration by = Duration(0)) { m_clock.advance(by); }
    void lastValidatedAgo(Duration age)
    {
        prefs->seed(QStringLiteral("auth_last_validated_at"), PreferenceValue(m_clock.wallNowMs() - age.count()));
    }
    bool marked(const QString& line) const { return marks.contains(line); }

    FakeAuthSessions sessions;
    FakeAuthNeighbours neighbours;
    FakeAuthGateServices services;
    FakeAuthGatePrompts prompts;
    DeepLinks links;
    // The service's side of link logins: the calls and the answer (empty: success).
    QStringList linkCalls;
    std::optional<qint64> linkServiceError;
    QuickLoginHandler quickLogin { QuickLoginHandler::Dependencies {
        [this](QString oneTime, QString airport) -> QCoro::Task<Json> {
            linkCalls << QStringLiteral("token_login:") + oneTime + QStringLiteral(":") + airport;
            if (linkServiceError)
                throw EncryptedHttpException(QStringLiteral("refused"), *linkServiceError);
            token = QStringLiteral("st_link");
            co_return Json { { "email", "link@b.test" } };
        },
        [this](QString sid, QString airport) -> QCoro::Task<void> {
            linkCalls << QStringLiteral("confirm:") + sid + QStringLiteral(":") + airport;
            if (linkServiceError)
                throw EncryptedHttpException(QStringLiteral("refused"), *linkServiceError);
            co_return;
        },
        [] { return QStringLiteral("AIRPORT_3B71E9D04A62"); }, true, QStringLiteral("AIRPORT_3B71E9D04A62"), nullptr } };

    std::shared_ptr<FakePreferencesStore> prefs = std::make_shared<FakePreferencesStore>();
    PreferencesSource source;
    std::unique_ptr<SessionValidation> validation;
    Completer<void> prerequisites;
    Completer<AuthGate::SecurityInitResult> security;
    std::optional<QString> token;
    Probe probe = Probe::accept;
    int probes = 0;
    QList<Completer<void>> hungProbes;
    int freshProbes = 0; // requests on a fresh client
    int waivers = 0;
    // The storage-level resets asked for (whether a lost sign-out was accepted) and the answer.
    QList<bool> resetCalls;
    std::function<Future<StartupSignInResetResult>(bool)> resetAnswer
        = [](bool) { return Future<StartupSignInResetResult>::ready(StartupSignInResetResult::complete); };
    bool hidden = false;
    // The tunnel's connected state and the application lifecycle the auto-connect window sees.
    bool tunnelUp = false;
    bool resumed = true;
    bool backgrounded = false; // paused or detached
    // Every subscriber stays: a stopped watcher must ignore what it still hears.
    QList<std::function<void(bool)>> tunnelListeners;
    void tunnel(bool up)
    {
        tunnelUp = up;
        const auto listeners = tunnelListeners;
        for (const auto& listener : listeners)
            listener(up);
    }
    std::optional<QStringList> connectivity = QStringList { QStringLiteral("wifi") };
    int unlockWaits = 0;
    int unlockAfterWaits = 0; // 0: the store stays locked
    QStringList marks, completions, reports;
    QList<Json> reportExtras;
    // When set, deps() wires the gate to it as the process does (see traceAuthGateTo).
    StartupTracer* tracer = nullptr;
    // Takes the place of services when set (it may forward to them).
    AuthGateServices* servicesOverride = nullptr;
    std::function<Json()> issueContext;
    // Issues are reported once per launch and class for the whole process: tests that count
    // reports of a deduplicated class pick a launch of their own.
    QString launchId = QStringLiteral("-");
    QList<View> views;
    std::unique_ptr<AuthGate> gate;

private:
    VirtualClock& m_clock;
};
