#pragma once

// The start-up authentication gate, the home of the root view: it waits for the start-up
// prerequisites, joins the security initialisation, restores and verifies the stored session
// (verified online, trusted offline within 72 h, kept unverified, or torn down once the service
// rejected it), completes the start-up trace and decides what is shown: the loading view, the
// start-up issue screen, the sign-in screen or the signed-in shell. It owns the sign-in
// completion, the logout transaction (the tunnel is stopped first and the account cleared only
// when it is down), the background and deferred verification and the start-up follow-ups of a
// kept session.
//
// Logic only (no widgets): the views watch changed() and read view() and issue(). Main thread;
// changed() is emitted synchronously whenever what the views show may have changed.

#include "app/auth/session_validation.h"
#include "app/auth/startup_sign_in_reset_result.h"
#include "app/auth/user_info.h"
#include "app/identity/local_identity_reset_outcome.h"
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
class DeepLinks;
class LoginLinkIntake;
class QuickLoginHandler;
class AuthSessionAccess;
class SessionRefresher;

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
    // What the start-up issue screen shows and offers.
    struct StartupIssue {
        bool slow = false;
        bool network = false;
        bool localIdentity = false;
        bool deviceIdentityUnavailable = false;
        bool retryAllowed = false;
        bool resetOffered = false;
        bool waiverOffered = false;
        // The last reset met a sign-out that has not reached the server: its confirmation warns.
        bool logoutRevocationPending = false;
        // An issue action (the waiver, the reset) runs: every action is disabled.
        bool busy = false;
        QString error;
        bool operator==(const StartupIssue&) const = default;
    };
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
    bool sessionTeardown() const { return m_sessionTeardown; }
    bool rejectionTeardownPending() const { return m_rejectionTeardownPending; }
    std::optional<StartupIssue> issue() const;
    // The error of the last failed logout, shown once by the shell; cleared on read.
    std::optional<QString> takeLogoutError();
    std::optional<qint64> autoConnectPermit() const { return m_autoConnectPermit; }
    bool autoConnectPermitValid(std::optional<qint64> permit) const;

    // The start-up run; never fails. Started by start(), retry() and reloadAndRecheck().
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
    void retry();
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
    QCoro::Task<void> runBackgroundRetryAttempt(qint64 backgroundGeneration);
    QCoro::Task<void> restoreAccountOwner();
    QCoro::Task<void> initBundleRuntimeScope();
    QCoro::Task<void> recoverEgressAtStartup();
    QCoro::Task<void> registerDeviceAtStartup();
    QCoro::Task<void> startupAutoConnect();
    QCoro::Task<void> clearSessionState(QString reason);
    QCoro::Task<void> clearAccountCaches(QString failureText, bool clearSnapshot);
    struct TeardownResult {
        std::optional<QString> error;
        bool stillConnected = false;
    };
    // Stops the tunnel inside a teardown scope and runs action only once it is down; an error
    // of the action propagates.
    using TeardownAction = std::function<QCoro::Task<void>()>;
    QCoro::Task<TeardownResult> teardownTransaction(TeardownAction action);
    QCoro::Task<TeardownResult> teardownInScope(TeardownAction action);
    QCoro::Task<void> awaitSignInReset(bool acceptLostLogout, std::shared_ptr<StartupSignInResetResult> result);
    void checkEnvironment(bool stageReached, const QString& error, bool deadline);
    void continueAfterDeadline(qint64 generation, Future<void> stage, bool retryable);
    // A plain re-check shows the loading view; a quiet one keeps the issue on screen with its
    // actions blocked until the session restore has passed.
    void recheck(bool quiet = false);
    std::optional<StartupIssue> issueFromState() const;
    void scheduleAutoRetry();
    void autoRecheck(bool timerDriven, const QString& trigger);
    void stopRetrySignals();
    void watchConnectivity();
    std::optional<QString> readConnectivity() const;
    QCoro::Task<void> awaitDeviceIdentity(qint64 environmentGeneration);
    void startDeferredVerification();
    void scheduleBackgroundRetry();
    void cancelBackgroundVerification();
    void openAutoConnectWindow();
    void closeAutoConnectWindow();
    void issuePermit();
    void revokePermit();
    void startFollowUps(bool verificationPending, bool unverified);
    void startSessionRefresh();
    QCoro::Task<void> onSessionRefreshRejected(CurrentTest current);
    QCoro::Task<void> runLoginLink(QString link, bool external);
    QCoro::Task<void> showDeviceLimitDialog(QString message);
    void runPendingLoginLink();
    void mark(const QString& phase, const QString& detail = {}) const;
    void reportStartupIssue(const QString& code, const QString& message, const QString& error, Json extra);
    void reportEnvironmentIssue(const QString& issueClass, const QString& error, bool deadline);
    void rebuild();

    Future<void> m_prerequisites;
    Dependencies m_deps;
    bool m_checking = true;
    bool m_signedIn = false;
    bool m_sessionTeardown = false;
    bool m_rejectionTeardownPending = false;
    bool m_verificationDeferred = false;
    // The environment issue; none while there is no issue.
    std::optional<QString> m_environmentError;
    bool m_environmentSlow = false;
    bool m_retryAllowed = false;
    bool m_localIdentityIssue = false;
    bool m_networkIssue = false;
    bool m_deviceIdentityUnavailable = false;
    int m_autoRetryCount = 0;
    bool m_issueActionRunning = false;
    bool m_logoutRevocationPending = false;
    std::optional<StartupIssue> m_heldIssue;
    qint64 m_heldIssueGeneration = -1;
    bool m_actionsBlocked = false;
    bool m_retryRequested = false;
    bool m_signalsLive = false;
    bool m_networkChangedDuringCheck = false;
    TimerHandle m_connectivityPoll;
    std::optional<QString> m_lastConnectivity;
    qint64 m_environmentGeneration = 0;
    int m_deviceIdentityReadyCount = 0;
    TimerHandle m_signalCooldown;
    QString m_pendingSignal;
    TimerHandle m_waiverTimer;
    bool m_waiverTimerStarted = false;
    bool m_waiverOffered = false;
    TimerHandle m_autoRetryTimer;
    qint64 m_checkGeneration = 0;
    std::optional<Future<RestoreResult>> m_sessionRestoreFlight;
    std::optional<qint64> m_autoConnectPermit;
    // Deferred verification.
    qint64 m_backgroundGeneration = 0;
    int m_backgroundAttempt = 0;
    std::optional<qint64> m_deferredSessionGeneration;
    bool m_backgroundRetryRunning = false;
    bool m_userInfoConfirmed = false;
    TimerHandle m_backgroundRetryTimer;
    QMetaObject::Connection m_acceptedListener;
    bool m_autoConnectWindowOpen = false;
    TimerHandle m_autoConnectWindowTimer;
    std::optional<QString> m_logoutError;
    AuthGatePrompts* m_prompts = nullptr;
    LoginLinkIntake* m_linkIntake = nullptr;
    QString m_lastLoginLink;
    bool m_loginLinkBusy = false;
    bool m_deviceLimitDialogOpen = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
