#pragma once

// The start-up authentication gate, the home of the root view: it waits for the start-up
// prerequisites, joins the security initialisation, restores and verifies the stored session
// (verified online, trusted offline within 72 h, kept unverified, or torn down once the service
// rejected it), completes the start-up trace and decides what is shown: the loading view, the
// start-up issue screen, the sign-in screen or the signed-in shell. It owns the sign-in
// completion, the logout transaction (the tunnel is stopped first and the account cleared only
// when it is down), the background and deferred verification and the start-up follow-ups of a
// kept session. What a kept or ended session means for the start-up auto-connect (its permit
// and window), the transactional egress's start-up recovery and the config bundles' account
// scope is decided by their owners in connection/, egress/ and bundles/; the gate tells them
// the sign-in facts when they happen.
//
// Logic only (no widgets): the views watch changed() and read view() and issue(). Main thread;
// changed() is emitted synchronously whenever what the views show may have changed.

#include "app/auth/session_teardown.h"
#include "app/auth/session_validation.h"
#include "app/auth/startup_issue_state.h"
#include "app/auth/startup_sign_in_reset_result.h"
#include "app/auth/user_info.h"
#include "app/connection/startup_auto_connect_window.h"
#include "app/identity/local_identity_reset_outcome.h"
#include "app/nodes/server_node.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class AuthGatePrompts;
class AuthGateServices;
class AuthNeighbours;
class BundleAccountScope;
class DeferredVerification;
class DeepLinks;
class LoginLinkIntake;
class RetrySignals;
class QuickLoginHandler;
class AuthSessionAccess;
class SessionRefresher;
class StartupEgressRecovery;

class AuthGate : public QObject {
    Q_OBJECT
public:
    static constexpr Duration uiDeadline = std::chrono::seconds(20);
    static constexpr Duration httpReadyLimit = std::chrono::seconds(3);
    static constexpr Duration requestTimeout = std::chrono::seconds(5);
    static constexpr Duration backgroundRequestTimeout = std::chrono::seconds(12);
    static constexpr Duration teardownStepLimit = std::chrono::seconds(12);
    static constexpr Duration userInfoLimit = std::chrono::seconds(5);
    static constexpr Duration registrationLimit = std::chrono::seconds(15);
    static constexpr Duration autoConnectWindow = std::chrono::seconds(180);
    static constexpr Duration autoRetryDelay = std::chrono::seconds(20);
    static constexpr int autoRetryCap = 12;
    static constexpr Duration waiverOfferDelay = std::chrono::seconds(60);
    // How often the connectivity is read while a network issue listens for its change.
    static constexpr Duration connectivityPoll = std::chrono::seconds(5);

    enum class View { loading, issue, signIn, shell };
    enum class Verification { accepted, offlineTrusted, unverified, rejected, rejectionTeardownPending, superseded };

    struct SecurityInitResult {
        bool ok = false;
        std::optional<QString> message;
    };
    using StartupIssue = ::StartupIssue;
    struct RestoreResult {
        bool authenticated = false;
        bool verificationPending = false;
        bool unverified = false;
        bool superseded = false;
    };

    struct Dependencies {
        AuthSessionAccess* sessions = nullptr;
        AuthNeighbours* neighbours = nullptr;
        AuthGateServices* services = nullptr;
        // The config bundles' account scope and the transactional egress's start-up recovery.
        BundleAccountScope* bundles = nullptr;
        StartupEgressRecovery* egress = nullptr;
        // NodeSubscriptionService.fetchNodes, not forced: the list the egress recovery may ask for.
        std::function<Future<QList<ServerNode>>()> fetchNodes;
        // The tunnel and the application lifecycle as the start-up auto-connect window sees
        // them: a late acceptance connects only while resumed and before any connect was seen.
        StartupAutoConnectWindow::Watch autoConnectWatch;
        SessionValidation* validation = nullptr;
        Clock* clock = nullptr;
        // SecurityInitializer.start: one run per process, later callers join it.
        std::function<Future<SecurityInitResult>()> startSecurityInit;
        // Completes once the own HTTP client is initialised.
        std::function<Future<void>()> httpClientReady;
        // ApiConfig: the one-time move of older values and the read of the stored ones.
        std::function<QCoro::Task<void>()> refreshApiAuthCache;
        std::function<QCoro::Task<std::optional<QString>>()> readSessionToken;
        std::function<QCoro::Task<std::optional<QString>>()> accountOwner;
        // QueryClientHolder.userInfo, on a fresh client when asked.
        std::function<QCoro::Task<UserInfo>(bool freshClient)> userInfo;
        // TarnV2Api.logout and ApiConfig.clearStoredAuth.
        std::function<QCoro::Task<void>()> serverLogout;
        std::function<QCoro::Task<void>()> clearStoredAuth;
        // AirportService: the tenant and a reload of its configuration.
        std::function<QString()> airportId;
        std::function<QCoro::Task<void>()> reloadConfig;
        // StartupTracer.mark and .complete (the tracer keeps the first completion only).
        std::function<void(const QString& phase, const QString& detail)> mark;
        std::function<void(const QString& phase)> completeTrace;
        // A start-up issue as a crash record: code, message, the error's text and the gate's
        // own extra fields. Bounded and never failing.
        std::function<QCoro::Task<void>(QString code, QString message, QString error, Json extra)> reportStartupIssue;
        // SecureStorageService's launch identifier; environment issues are reported once per
        // launch and class. None or throwing: "-".
        std::function<QString()> launchId;
        // Whether the window is hidden (minimised, in the tray): automatic re-checks back off.
        std::function<bool()> uiHidden;
        // SecureStorageService.waitUntilUnlocked (limit) and retryUnlock: whether secure storage
        // has left its locked state.
        std::function<QCoro::Task<bool>(Duration limit)> waitUntilUnlocked;
        std::function<QCoro::Task<bool>()> retryUnlock;
        // ConnectivitySource.activeConnectionKinds: a change of the set is the "network_changed"
        // retry signal. Throws when the platform cannot tell.
        std::function<QStringList()> connectivityKinds;
        // The storage-level waiver of the hardware-bound device identity.
        std::function<QCoro::Task<void>()> waiveDeviceIdentity;
        // The storage-level reset of the sign-in on this device (one per process).
        std::function<Future<StartupSignInResetResult>(bool acceptLostLogout)> resetStartupSignIn;
        // The session refresh of the process (at most one request per session in 12 h).
        SessionRefresher* refresher = nullptr;
        // The token login and desktop confirmation of login links; none refuses every link.
        QuickLoginHandler* quickLogin = nullptr;
        // The platform's login links: those the client started with and those forwarded later.
        DeepLinks* links = nullptr;
        // Breadcrumbs.recordUserAction and recordState.
        std::function<void(const QString& action)> recordUserAction;
        std::function<void(const QString& state)> recordState;
    };

    AuthGate(Future<void> prerequisites, Dependencies deps, QObject* parent = nullptr);
    ~AuthGate() override;

    // Starts the first check; the gate shows the loading view until it ends.
    void start();

    View view() const;
    bool checking() const { return m_checking; }
    bool signedIn() const { return m_signedIn; }
    bool sessionTeardown() const { return m_teardown.active(); }
    bool rejectionTeardownPending() const { return m_teardown.rejectedSession() == SessionTeardown::RejectedSession::kept; }
    std::optional<StartupIssue> issue() const;
    // The error of the last failed logout, shown once by the shell; cleared on read.
    std::optional<QString> takeLogoutError();
    std::optional<qint64> autoConnectPermit() const { return m_autoConnect.permit(); }
    bool autoConnectPermitValid(std::optional<qint64> permit) const { return StartupAutoConnectWindow::permitValid(permit); }

    // The start-up run; never fails. Started by start(), retryAction() and reloadAndRecheck().
    QCoro::Task<void> checkAuth();
    // The sign-in screen's completion.
    QCoro::Task<void> onLoggedIn();
    // The shell's logout; a logout while another teardown runs is ignored.
    QCoro::Task<void> logout();
    // DeviceManager's callbacks: the device was removed from the account (the gate logs out),
    // or the account has no free device slot.
    void onDeviceKicked(const QString& reason);
    void onDeviceLimit(const QString& message);
    // The host's dialogs and toasts; without them no link is confirmed and no dialog opens.
    void setPrompts(AuthGatePrompts* prompts) { m_prompts = prompts; }
    // A login link; external when it came from outside the application (its dialog says so).
    QCoro::Task<void> handleLoginLink(QString link, bool external = true);
    // The link that waits for the start-up checks to end.
    std::optional<QString> pendingLoginLink() const;

    // A retry signal: "window_focused" or "ui_shown" (or "network_changed"); while a network
    // issue is shown it re-checks, at most once per 20 s cooldown.
    void onRetrySignal(const QString& signal);

    // The issue screen's Retry.
    void retryAction();
    // The issue screen's "Continue without the device identity", once confirmed.
    QCoro::Task<void> waiveDeviceIdentity();
    // The issue screen's "Reset sign-in on this device", once confirmed: the tunnel is stopped
    // first and nothing is removed unless it is down; a reset or partial reset re-checks.
    QCoro::Task<LocalIdentityResetOutcome> resetLocalIdentity();
    // Whether the issue screen offers the reset.
    bool resetOffered() const;
    QCoro::Task<void> reloadAndRecheck();

    // Timeout of the one retry of an inconclusive start-up verification; none below 1 s.
    static std::optional<Duration> verificationBudget(Duration spent);
    // A verified 2002, 3002 or 3003 of the service that is no freshness or integrity failure.
    static bool isAuthInvalidError(const std::exception_ptr& error);

signals:
    void changed();
    // A logout that did not complete: the shell shows the error toast.
    void logoutFailed(const QString& message);
    // Emitted before the logout a kick starts, with the service's reason (may be empty).
    void deviceKicked(const QString& reason);

private:
    enum class Attempt { accepted, rejected, inconclusive, superseded };
    using CurrentTest = std::function<bool()>;

    QCoro::Task<RestoreResult> refreshAuthCache();
    QCoro::Task<void> runCheck(qint64 generation);
    QCoro::Task<Verification> verifySavedSession(bool background, CurrentTest current, bool freshClient);
    QCoro::Task<Verification> runSessionVerification(bool retryInconclusive, CurrentTest current, bool offlineFallback, Duration timeout,
        std::optional<Duration> retryBudget, QString label, bool freshClient);
    QCoro::Task<Attempt> attemptSessionVerification(bool retry, QString label, Duration timeout, bool freshClient);
    QCoro::Task<std::optional<bool>> teardownRejectedSession();
    QCoro::Task<void> verifySessionInBackground();
    QCoro::Task<void> applyVerificationOutcome(Verification outcome, bool autoConnectAllowed);
    // triggered: asked for by a tunnel seen connected (queued while an attempt runs).
    QCoro::Task<void> runBackgroundRetryAttempt(qint64 backgroundGeneration, bool triggered);
    QCoro::Task<void> restoreAccountOwner();
    QCoro::Task<void> initBundleRuntimeScope();
    QCoro::Task<void> bindBundleRuntimeScope(std::optional<QString> accountId, QString airportId);
    QCoro::Task<void> recoverEgressAtStartup();
    QCoro::Task<void> registerDeviceAtStartup();
    QCoro::Task<void> startupAutoConnect();
    QCoro::Task<void> clearSessionState(QString reason);
    QCoro::Task<void> clearAccountCaches(QString failureText, bool clearSnapshot);
    QCoro::Task<void> awaitSignInReset(bool acceptLostLogout, std::shared_ptr<StartupSignInResetResult> result);
    void checkEnvironment(bool stageReached, const QString& error, bool deadline);
    void continueAfterDeadline(qint64 generation, Future<void> stage, bool retryable);
    // A plain re-check shows the loading view; a quiet one keeps the issue on screen with its
    // actions blocked until the session restore has passed.
    void recheck(bool quiet = false);
    std::optional<StartupIssue> issueFromState() const;
    // The state error of a failed security initialisation.
    static std::exception_ptr securityInitError(const SecurityInitResult& result);
    void stopRetrySignals();
    // The start-up auto-connect window and its permit.
    void openAutoConnectWindow() { m_autoConnect.open(); }
    void closeAutoConnectWindow() { m_autoConnect.close(); }
    void issueAutoConnectPermit() { m_autoConnect.issuePermit(); }
    void revokeAutoConnectPermit() { m_autoConnect.revokePermit(); }
    QCoro::Task<SessionTeardown::Result> teardownTransaction(SessionTeardown::Action action);
    void scheduleAutoRetry();
    void autoRecheck(bool timerDriven, const QString& trigger);
    QCoro::Task<void> awaitDeviceIdentity(qint64 environmentGeneration);
    void startDeferredVerification();
    void scheduleBackgroundRetry();
    void cancelBackgroundVerification();
    // The deferred run of this generation still belongs to this signed-in session.
    bool deferredVerificationCurrent(qint64 backgroundGeneration, qint64 sessionGeneration) const;
    // The deferred verification ends and its auto-connect permit goes with it.
    void stopDeferredVerification();
    void startFollowUps(bool verificationPending, bool unverified);
    void startSessionRefresh();
    // The process's session refresher; never fails.
    QCoro::Task<void> refreshSession(CurrentTest current, std::function<QCoro::Task<void>()> rejected);
    QCoro::Task<void> onSessionRefreshRejected(CurrentTest current);
    QCoro::Task<void> runLoginLink(QString link, bool external);
    QCoro::Task<void> showDeviceLimitDialog(QString message);
    void runPendingLoginLink();
    void onDeferredAttemptDue(qint64 backgroundGeneration, bool triggered);
    // The application is paused or detached.
    bool isBackgrounded() const;
    void mark(const QString& phase, const QString& detail = {}) const;
    void reportStartupIssue(const QString& code, const QString& message, const QString& error, Json extra);
    void reportEnvironmentIssue(const QString& issueClass, const QString& error, bool deadline);
    void rebuild();

    Future<void> m_prerequisites;
    Dependencies m_deps;
    bool m_checking = true;
    bool m_signedIn = false;
    qint64 m_checkGeneration = 0;
    std::optional<Future<RestoreResult>> m_sessionRestoreFlight;
    StartupIssueState m_issue;
    std::unique_ptr<RetrySignals> m_signals;
    SessionTeardown m_teardown;
    std::unique_ptr<DeferredVerification> m_deferred;
    StartupAutoConnectWindow m_autoConnect;
    std::unique_ptr<LoginLinkIntake> m_linkIntake;
    AuthGatePrompts* m_prompts = nullptr;
    enum class DeviceLimitDialog { closed, open };
    DeviceLimitDialog m_deviceLimitDialog = DeviceLimitDialog::closed;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
