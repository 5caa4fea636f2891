#include "app/auth/auth_gate.h"

#include "app/api/api_errors.h"
#include "app/api/api_exception.h"
#include "app/auth/auth_gate_prompts.h"
#include "app/auth/auth_gate_services.h"
#include "app/auth/auth_neighbours.h"
#include "app/auth/auth_session_access.h"
#include "app/auth/deferred_verification.h"
#include "app/auth/login_link_intake.h"
#include "app/auth/pending_logout_revocation_exception.h"
#include "app/auth/quick_login_handler.h"
#include "app/auth/retry_signals.h"
#include "app/auth/session_refresher.h"
#include "app/bundles/bundle_account_scope.h"
#include "app/egress/startup_egress_recovery.h"
#include "app/log/log_redaction.h"
#include "app/log/secure_logger.h"
#include "app/platform/crypto.h"
#include "app/runtime/exception_type_name.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"
#include "app/storage/account_id.h"
#include "app/storage/session_cache_stale.h"
#include "app/transport/encrypted_http_errors.h"

#include <QSet>
#include <QUrl>

namespace {

// Every check run of the process; a report tells how many came before its own.
int& checkRunCount()
{
    static int count = 0;
    return count;
}

// The (launch, issue class) pairs reported in this process, and those reported with their
// automatic re-checks used up.
struct ReportedIssues {
    QSet<QString> reported;
    QSet<QString> exhausted;
};
ReportedIssues& reportedIssues()
{
    static ReportedIssues issues;
    return issues;
}

// A stage that missed the UI deadline; the stage itself goes on.
class UiDeadlineExceeded : public AppError {
public:
    UiDeadlineExceeded()
        : AppError(QStringLiteral("ui_deadline"), QStringLiteral("UI deadline exceeded (20s)"))
    {
    }
};

QString textOf(const std::exception_ptr& error)
{
    return describeException(error);
}

// The outcome of a stage that missed the UI deadline, as success or failure; failureOf turns a
// result that is no success into the failure it stands for.
template <typename T> Future<void> lateOutcome(Future<T> stage, std::function<std::exception_ptr(const T&)> failureOf = {})
{
    Completer<void> outcome;
    stage.onReady([stage, outcome, failureOf]() mutable {
        if (stage.error())
            outcome.fail(stage.error());
        else if (std::exception_ptr failure = failureOf ? failureOf(stage.result()) : std::exception_ptr())
            outcome.fail(failure);
        else
            outcome.complete();
    });
    return outcome.future();
}

bool isStale(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SessionCacheStale&) {
        return true;
    } catch (const RequestScopeChanged&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

AuthGate::AuthGate(Future<void> prerequisites, Dependencies deps, QObject* parent)
    : QObject(parent)
    , m_prerequisites(std::move(prerequisites))
    , m_deps(std::move(deps))
    , m_issue(StartupIssueState::Hooks { m_deps.clock, waiverOfferDelay, [this] { rebuild(); }, [this] { autoRecheck(true, QString()); } })
    , m_teardown(*m_deps.services, *m_deps.clock, teardownStepLimit)
    , m_autoConnect(*m_deps.clock, autoConnectWindow, m_deps.autoConnectWatch, [this] { return m_deferred->running(); })
{
    m_signals = std::make_unique<RetrySignals>(RetrySignals::Hooks { m_deps.clock, autoRetryDelay, connectivityPoll,
        m_deps.connectivityKinds, [this](const QString& signal) { onRetrySignal(signal); } });
    DeferredVerification::Hooks deferral;
    deferral.clock = m_deps.clock;
    deferral.sessions = m_deps.sessions;
    deferral.validation = m_deps.validation;
    deferral.mark = [this](const QString& phase, const QString& detail) { mark(phase, detail); };
    deferral.runAttempt = [this](qint64 generation) { onDeferredAttemptDue(generation, false); };
    deferral.tunnel = m_deps.autoConnectWatch;
    deferral.requestAttempt = [this](qint64 generation) { onDeferredAttemptDue(generation, true); };
    m_deferred = std::make_unique<DeferredVerification>(std::move(deferral));
    LoginLinkIntake::Dependencies intake;
    intake.links = m_deps.links;
    intake.gateReady = [this] { return !m_checking && !m_issue.present(); };
    intake.handle = [this](const QString& link) { spawn(handleLoginLink(link, true), QStringLiteral("login link")); };
    m_linkIntake = std::make_unique<LoginLinkIntake>(std::move(intake));
}

AuthGate::~AuthGate()
{
    *m_alive = false;
    m_issue.cancelAutoRetry();
    stopRetrySignals();
    cancelBackgroundVerification();
    closeAutoConnectWindow();
    revokeAutoConnectPermit();
}

void AuthGate::start()
{
    mark(QStringLiteral("auth_gate.init_state"));
    consolePrint(QStringLiteral("[AuthGate] started"));
    spawn(checkAuth(), QStringLiteral("auth gate check"));
    // Read after the check began, so that the start-up link waits for it.
    m_linkIntake->readInitialLoginLink();
}

AuthGate::View AuthGate::view() const
{
    if (m_checking)
        return m_issue.heldFor(m_checkGeneration) && !m_signedIn ? View::issue : View::loading;
    if (m_issue.present())
        return View::issue;
    return m_signedIn ? View::shell : View::signIn;
}

std::optional<AuthGate::StartupIssue> AuthGate::issue() const
{
    if (m_checking) {
        if (std::optional<StartupIssue> held = m_issue.heldFor(m_checkGeneration)) {
            held->busy = true; // a quiet re-check runs: the actions are blocked
            return held;
        }
    }
    return issueFromState();
}

std::optional<AuthGate::StartupIssue> AuthGate::issueFromState() const
{
    return m_issue.issue(static_cast<bool>(m_deps.resetStartupSignIn));
}

std::optional<QString> AuthGate::takeLogoutError()
{
    return m_teardown.takeLogoutError();
}

std::optional<Duration> AuthGate::verificationBudget(Duration spent)
{
    const Duration left = std::min<Duration>(std::chrono::seconds(14) - spent, std::chrono::seconds(12));
    if (left < std::chrono::seconds(1))
        return std::nullopt;
    return left;
}

bool AuthGate::isAuthInvalidError(const std::exception_ptr& error)
{
    const auto invalidCode = [](qint64 code) { return code == 2002 || code == 3002 || code == 3003; };
    try {
        std::rethrow_exception(error);
    } catch (const EncryptedHttpException& e) {
        return e.serverVerified() && !e.timestampRejected() && !e.integrityFailure() && invalidCode(e.serviceCode());
    } catch (const ApiException& e) {
        return e.serverVerified() && invalidCode(e.serviceCode());
    } catch (...) {
        return false;
    }
}

void AuthGate::mark(const QString& phase, const QString& detail) const
{
    if (m_deps.mark)
        m_deps.mark(phase, detail);
}

void AuthGate::reportStartupIssue(const QString& code, const QString& message, const QString& error, Json extra)
{
    if (m_deps.reportStartupIssue)
        spawn(m_deps.reportStartupIssue(code, message, error, std::move(extra)), QStringLiteral("start-up issue report"));
}

void AuthGate::rebuild()
{
    Q_EMIT changed();
    runPendingLoginLink();
}

void AuthGate::runPendingLoginLink()
{
    if (!m_linkIntake->pendingLink() || m_checking || m_issue.present())
        return;
    // Queued: a link is never handled from inside the state change that freed it.
    const std::shared_ptr<bool> alive = m_alive;
    m_deps.clock->singleShot(Duration(0), this, [this, alive] {
        if (*alive && !m_checking && !m_issue.present())
            m_linkIntake->gateBecameReady();
    });
}

std::optional<QString> AuthGate::pendingLoginLink() const
{
    return m_linkIntake->pendingLink();
}

// --- the start-up run ---------------------------------------------------------------------

QCoro::Task<void> AuthGate::checkAuth()
{
    cancelBackgroundVerification();
    closeAutoConnectWindow();
    m_deferred->forget();
    const qint64 generation = ++m_checkGeneration;
    ++checkRunCount();
    const std::shared_ptr<bool> alive = m_alive;
    try {
        auto run = runCheck(generation);
        co_await std::move(run);
    } catch (...) {
        if (!*alive)
            co_return;
        const QString text = textOf(std::current_exception());
        consolePrint(QStringLiteral("[AuthGate] _checkAuth failed: ") + text);
        checkEnvironment(true, text, false);
    }
}

QCoro::Task<void> AuthGate::runCheck(qint64 generation)
{
    const std::shared_ptr<bool> alive = m_alive;
    Clock& clock = *m_deps.clock;
    mark(QStringLiteral("auth_gate.check_auth.start"));
    mark(QStringLiteral("auth_gate.prerequisites.await"));

    // Prerequisites.
    {
        const Future<void> bounded = withTimeout(m_prerequisites, uiDeadline, clock);
        try {
            co_await bounded;
            if (!*alive)
                co_return;
        } catch (...) {
            if (!*alive)
                co_return;
            if (!m_prerequisites.isReady()) {
                checkEnvironment(true, UiDeadlineExceeded().message(), true);
                continueAfterDeadline(generation, m_prerequisites, false);
            } else {
                checkEnvironment(false, textOf(std::current_exception()), false);
            }
            co_return;
        }
        mark(QStringLiteral("auth_gate.prerequisites.ready"));
    }

    // Security initialisation.
    {
        mark(QStringLiteral("security.initialize.start"));
        const Future<SecurityInitResult> init = m_deps.startSecurityInit();
        const Future<SecurityInitResult> bounded = withTimeout(init, uiDeadline, clock);
        SecurityInitResult result;
        try {
            result = co_await bounded;
            if (!*alive)
                co_return;
        } catch (...) {
            if (!*alive)
                co_return;
            if (!init.isReady()) {
                checkEnvironment(true, UiDeadlineExceeded().message(), true);
                continueAfterDeadline(generation,
                    lateOutcome<SecurityInitResult>(
                        init, [](const SecurityInitResult& late) { return late.ok ? std::exception_ptr() : securityInitError(late); }),
                    true);
            } else {
                checkEnvironment(true, textOf(std::current_exception()), false);
            }
            co_return;
        }
        if (!*alive)
            co_return;
        if (!result.ok) {
            const QString message = result.message.value_or(QStringLiteral("Security initialization failed"));
            consolePrint(QStringLiteral("[AuthGate] Security initialization failed: ") + message);
            checkEnvironment(true, message, false);
            co_return;
        }
        consolePrint(QStringLiteral("[AuthGate] Security initialized successfully"));
        mark(QStringLiteral("security.initialize.success"));
    }

    // Session restore, shared by every run that starts while it is going.
    if (!m_sessionRestoreFlight || m_sessionRestoreFlight->isReady())
        m_sessionRestoreFlight = toFuture(refreshAuthCache());
    const Future<RestoreResult> restore = *m_sessionRestoreFlight;
    RestoreResult r;
    {
        const Future<RestoreResult> bounded = withTimeout(restore, uiDeadline, clock);
        try {
            r = co_await bounded;
            if (!*alive)
                co_return;
        } catch (...) {
            if (!*alive)
                co_return;
            if (!restore.isReady()) {
                checkEnvironment(true, UiDeadlineExceeded().message(), true);
                continueAfterDeadline(generation, lateOutcome<RestoreResult>(restore), true);
            } else {
                m_sessionRestoreFlight.reset();
                checkEnvironment(true, textOf(std::current_exception()), false);
            }
            co_return;
        }
    }
    if (!*alive)
        co_return;
    m_sessionRestoreFlight.reset();
    if (m_issue.heldFor(generation)) {
        // The quiet re-check has passed the restore: the loading view replaces the held issue.
        m_issue.dropHeld();
        m_issue.restorePassed();
        rebuild();
    }
    if (r.superseded) {
        if (!m_teardown.active() && generation == m_checkGeneration)
            checkEnvironment(true, QStringLiteral("Session verification superseded"), false);
        co_return;
    }
    const bool authenticated = r.authenticated;
    const bool keep = authenticated && !rejectionTeardownPending();
    if (keep) {
        auto owner = restoreAccountOwner();
        co_await std::move(owner);
        if (!*alive)
            co_return;
        if (!r.verificationPending) {
            auto scope = initBundleRuntimeScope();
            co_await std::move(scope);
            if (!*alive)
                co_return;
        }
        issueAutoConnectPermit();
    } else {
        revokeAutoConnectPermit();
    }
    if (keep && !r.verificationPending) {
        auto egress = recoverEgressAtStartup();
        co_await std::move(egress);
        if (!*alive)
            co_return;
    }
    m_signedIn = authenticated;
    m_checking = false;
    m_issue.clear();
    m_issue.dropHeld();
    rebuild();
    m_issue.recheckEnded();
    stopRetrySignals();
    if (m_deps.completeTrace)
        m_deps.completeTrace(authenticated ? QStringLiteral("startup.authenticated") : QStringLiteral("startup.unauthenticated"));
    if (authenticated)
        startFollowUps(r.verificationPending, r.unverified);
}

void AuthGate::startFollowUps(bool verificationPending, bool unverified)
{
    if (!rejectionTeardownPending())
        startSessionRefresh();
    if (!rejectionTeardownPending() && !verificationPending) {
        mark(QStringLiteral("device.register.background.schedule"));
        spawn(registerDeviceAtStartup(), QStringLiteral("device registration at start-up"));
        spawn(startupAutoConnect(), QStringLiteral("start-up auto-connect"));
    }
    if (verificationPending) {
        openAutoConnectWindow();
        if (!unverified) {
            mark(QStringLiteral("auth.session.verify.background.schedule"));
            spawn(verifySessionInBackground(), QStringLiteral("background session verification"));
        } else {
            mark(QStringLiteral("auth.session.verify.background.deferred"));
            startDeferredVerification();
        }
    }
}

void AuthGate::startSessionRefresh()
{
    if (!m_deps.refresher)
        return;
    const std::shared_ptr<bool> alive = m_alive;
    const qint64 g = m_deps.sessions->generation();
    AuthSessionAccess* sessions = m_deps.sessions;
    const CurrentTest current
        = [this, alive, sessions, g] { return *alive && m_signedIn && !m_teardown.active() && sessions->generation() == g; };
    std::function<QCoro::Task<void>()> rejected = [this, current] { return onSessionRefreshRejected(current); };
    spawn(refreshSession(current, std::move(rejected)), QStringLiteral("session refresh"));
}

QCoro::Task<void> AuthGate::refreshSession(CurrentTest current, std::function<QCoro::Task<void>()> rejected)
{
    return m_deps.refresher->refresh(std::move(current), std::move(rejected));
}

QCoro::Task<void> AuthGate::onSessionRefreshRejected(CurrentTest current)
{
    if (!current())
        co_return;
    auto verify = verifySavedSession(true, current, false);
    const Verification outcome = co_await std::move(verify);
    if (outcome == Verification::rejected || outcome == Verification::rejectionTeardownPending) {
        auto apply = applyVerificationOutcome(outcome, false);
        co_await std::move(apply);
    } else if (outcome == Verification::unverified && current()) {
        startDeferredVerification();
    }
}

void AuthGate::continueAfterDeadline(qint64 generation, Future<void> stage, bool retryable)
{
    const std::shared_ptr<bool> alive = m_alive;
    stage.onReady(this, [this, alive, generation, stage, retryable] {
        if (!*alive || generation != m_checkGeneration || m_checking || !m_issue.slow())
            return;
        if (!stage.error()) {
            mark(QStringLiteral("auth_gate.environment.late_ready"));
            recheck();
            return;
        }
        checkEnvironment(retryable, textOf(stage.error()), false);
    });
}

// --- environment issues -------------------------------------------------------------------

void AuthGate::checkEnvironment(bool stageReached, const QString& error, bool deadline)
{
    using Kind = StartupIssueState::Kind;
    mark(deadline ? QStringLiteral("auth_gate.environment.slow") : QStringLiteral("auth_gate.environment.failed"), error);
    const Kind kind = deadline ? Kind::slow : StartupIssueState::classify(error, false);
    m_issue.cancelAutoRetry();
    const qint64 environment = m_issue.advanceEnvironment();
    const std::optional<StartupIssue> held = m_issue.heldFor(m_checkGeneration);
    m_issue.dropHeld();
    m_signedIn = false;
    m_checking = false;
    m_issue.record(kind, stageReached, error);
    if (m_issue.deviceIdentityUnavailable()) {
        m_issue.startWaiverCount();
    } else if (!deadline) {
        m_issue.advanceEnvironment();
        m_issue.resetWaiver();
    }
    if (m_issue.deviceIdentityUnavailable() && stageReached)
        spawn(awaitDeviceIdentity(environment), QStringLiteral("device identity wait"));
    const bool retryWaits = m_issue.takeRetryRequest();
    // A quiet re-check that ends in the same issue leaves the screen as it is.
    if (!held || issueFromState() != held)
        rebuild();
    if (retryWaits) {
        const std::shared_ptr<bool> alive = m_alive;
        m_deps.clock->singleShot(Duration(0), this, [this, alive] {
            if (*alive)
                retryAction();
        });
    }
    if (m_issue.retryAllowed() && m_issue.network() && m_issue.autoRetries() < autoRetryCap)
        scheduleAutoRetry();
    if (m_issue.network() && stageReached) {
        m_signals->listen();
        // A change seen during the check waits for the cooldown like any signal.
        if (m_signals->takeNetworkChangeDuringCheck())
            onRetrySignal(QStringLiteral("network_changed"));
    } else if (!(deadline && m_signals->live())) {
        stopRetrySignals();
    }
    reportEnvironmentIssue(StartupIssueState::className(kind), error, deadline);
}

void AuthGate::reportEnvironmentIssue(const QString& issueClass, const QString& error, bool deadline)
{
    QString launch = QStringLiteral("-");
    try {
        if (m_deps.launchId)
            launch = m_deps.launchId();
    } catch (...) {
        launch = QStringLiteral("-");
    }
    // One record per launch for a device identity that is not there yet; for an unreachable
    // service one more once its automatic re-checks are used up.
    const QString key = launch + QLatin1Char('|') + issueClass;
    const bool network = m_issue.network();
    const bool exhausted = network && m_issue.retryAllowed() && m_issue.autoRetries() >= autoRetryCap;
    ReportedIssues& seen = reportedIssues();
    if (issueClass == QLatin1String("locked") && seen.reported.contains(key))
        return;
    if (network && seen.reported.contains(key) && (!exhausted || seen.exhausted.contains(key)))
        return;
    seen.reported.insert(key);
    if (exhausted)
        seen.exhausted.insert(key);
    Json extra { { "launch_id", launch.toStdString() }, { "retry_in_process", std::max(0, checkRunCount() - 1) },
        { "issue_class", issueClass.toStdString() } };
    if (network) {
        extra["auto_retries"] = m_issue.autoRetries();
        extra["auto_retries_exhausted"] = exhausted;
    }
    reportStartupIssue(deadline ? QStringLiteral("startup_environment_ui_timeout") : QStringLiteral("startup_environment_failure"),
        deadline ? QStringLiteral("Startup environment checks exceeded the UI deadline")
                 : QStringLiteral("Startup environment checks failed"),
        error, std::move(extra));
}

void AuthGate::scheduleAutoRetry()
{
    // While the window is hidden the re-checks back off: 20, 40, 80, 160, then 300 s.
    Duration delay = autoRetryDelay;
    if (m_deps.uiHidden && m_deps.uiHidden()) {
        for (int i = 0; i < m_issue.autoRetries() && delay < std::chrono::seconds(300); ++i)
            delay *= 2;
        delay = std::min<Duration>(delay, std::chrono::seconds(300));
    }
    m_issue.scheduleAutoRetry(delay);
}

void AuthGate::autoRecheck(bool timerDriven, const QString& trigger)
{
    if (m_checking || !m_issue.present())
        return;
    if (m_issue.action() != StartupIssueState::Action::none) {
        scheduleAutoRetry();
        return;
    }
    QString detail;
    if (timerDriven)
        detail = QStringLiteral("attempt=") + QString::number(m_issue.countAutoRetry());
    else
        detail = QStringLiteral("signal_retry after=") + QString::number(m_issue.autoRetries());
    if (!trigger.isEmpty())
        detail += QStringLiteral(" trigger=") + trigger;
    mark(QStringLiteral("auth_gate.environment.auto_retry"), detail);
    m_issue.hold(issueFromState(), m_checkGeneration + 1);
    recheck(true);
}

void AuthGate::onRetrySignal(const QString& signal)
{
    const bool network = signal == QLatin1String("network_changed");
    if (m_checking && m_signals->live() && network) {
        m_signals->noteNetworkChangeDuringCheck();
        return;
    }
    if (!m_signals->live() || m_checking || !m_issue.network() || m_issue.action() != StartupIssueState::Action::none)
        return;
    if (!network && m_issue.autoRetries() >= autoRetryCap)
        return;
    if (!m_signals->coolingDown()) {
        m_issue.cancelAutoRetry();
        autoRecheck(false, signal);
        return;
    }
    // A pending network change is never replaced.
    m_signals->hold(signal);
}

QCoro::Task<void> AuthGate::awaitDeviceIdentity(qint64 environment)
{
    const std::shared_ptr<bool> alive = m_alive;
    const auto holds = [this, alive, environment] {
        return *alive && m_issue.environmentGeneration() == environment && !m_checking
            && m_issue.action() == StartupIssueState::Action::none && m_issue.deviceIdentityUnavailable();
    };
    if (!m_deps.waitUntilUnlocked || !m_deps.retryUnlock)
        co_return;
    int wakeups = 0;
    while (holds()) {
        const Duration started = m_deps.clock->monotonicNow();
        bool ready = false;
        try {
            auto wait = m_deps.waitUntilUnlocked(std::chrono::seconds(15));
            ready = co_await std::move(wait);
        } catch (...) {
            ready = false;
        }
        if (!holds())
            co_return;
        if (!ready) {
            try {
                auto unlock = m_deps.retryUnlock();
                ready = co_await std::move(unlock);
            } catch (...) {
                ready = false;
            }
            if (!holds())
                co_return;
        }
        ++wakeups;
        if (!ready) {
            // A store that answers "still locked" at once is asked again after the wait's limit.
            const Duration spent = m_deps.clock->monotonicNow() - started;
            if (spent < std::chrono::seconds(15)) {
                const Future<void> paused = delay(*m_deps.clock, std::chrono::seconds(15) - spent);
                co_await paused;
            }
            continue;
        }
        const int count = m_issue.takeDeviceIdentityReady();
        if (count > 0) {
            static constexpr int waits[] = { 2, 4, 8 };
            const Duration pause = std::chrono::seconds(count <= 3 ? waits[count - 1] : 15);
            const Future<void> paused = delay(*m_deps.clock, pause);
            co_await paused;
            if (!holds())
                co_return;
        }
        mark(QStringLiteral("auth_gate.environment.device_identity_ready"), QStringLiteral("wakeups=") + QString::number(wakeups));
        recheck();
        co_return;
    }
}

void AuthGate::stopRetrySignals()
{
    m_signals->stop();
}

std::exception_ptr AuthGate::securityInitError(const SecurityInitResult& result)
{
    return std::make_exception_ptr(ApiStateError(result.message.value_or(QStringLiteral("Security initialization failed"))));
}

void AuthGate::retryAction()
{
    if (m_issue.actionsBlocked()) {
        m_issue.requestRetry();
        return;
    }
    if (m_checking || m_issue.action() != StartupIssueState::Action::none || !m_issue.retryAllowed())
        return;
    recheck();
}

QCoro::Task<void> AuthGate::waiveDeviceIdentity()
{
    if (m_checking || m_issue.action() != StartupIssueState::Action::none || !m_issue.deviceIdentityUnavailable()
        || m_issue.waiver() != StartupIssueState::Waiver::offered || !m_deps.waiveDeviceIdentity)
        co_return;
    const std::shared_ptr<bool> alive = m_alive;
    m_issue.setAction(StartupIssueState::Action::waiver);
    rebuild();
    try {
        auto waive = m_deps.waiveDeviceIdentity();
        co_await std::move(waive);
        mark(QStringLiteral("auth_gate.environment.device_identity_waived"));
    } catch (...) {
        mark(QStringLiteral("auth_gate.environment.device_identity_waiver_failed"), exceptionTypeName(std::current_exception()));
    }
    if (!*alive)
        co_return;
    m_issue.setAction(StartupIssueState::Action::none);
    rebuild();
    recheck();
}

bool AuthGate::resetOffered() const
{
    return m_issue.resetOffered(static_cast<bool>(m_deps.resetStartupSignIn));
}

QCoro::Task<LocalIdentityResetOutcome> AuthGate::resetLocalIdentity()
{
    using LastReset = StartupIssueState::LastReset;
    if (m_checking || m_issue.action() != StartupIssueState::Action::none || m_teardown.active() || !resetOffered())
        co_return LocalIdentityResetOutcome::failed;
    const std::shared_ptr<bool> alive = m_alive;
    m_issue.setAction(StartupIssueState::Action::reset);
    rebuild();
    m_teardown.begin(SessionTeardown::Running::identityReset);
    m_deps.sessions->invalidate();
    m_deps.neighbours->resetRuleSubscriptionsForAirport();
    // Giving a pending sign-out up needs a second confirmation after the warning.
    const bool acceptLostLogout = m_issue.lastReset() == LastReset::metPendingLogout;
    const auto result = std::make_shared<StartupSignInResetResult>(StartupSignInResetResult::notNeeded);
    LocalIdentityResetOutcome outcome = LocalIdentityResetOutcome::failed;
    try {
        auto teardown = teardownTransaction([this, acceptLostLogout, result] { return awaitSignInReset(acceptLostLogout, result); });
        const SessionTeardown::Result r = co_await std::move(teardown);
        if (!*alive)
            co_return LocalIdentityResetOutcome::failed;
        if (r.error || r.stillConnected) {
            mark(QStringLiteral("auth_gate.environment.identity_reset_failed"), QStringLiteral("tunnel_not_stopped"));
        } else {
            const bool partial = *result == StartupSignInResetResult::partial;
            outcome = *result == StartupSignInResetResult::notNeeded ? LocalIdentityResetOutcome::notNeeded
                : partial                                            ? LocalIdentityResetOutcome::partlyReset
                                                                     : LocalIdentityResetOutcome::reset;
            m_issue.setLastReset(LastReset::none);
            mark(QStringLiteral("auth_gate.environment.identity_reset"), partial ? QStringLiteral("partial") : QStringLiteral("complete"));
        }
    } catch (const PendingLogoutRevocationException&) {
        if (!*alive)
            co_return LocalIdentityResetOutcome::failed;
        m_issue.setLastReset(LastReset::metPendingLogout);
        mark(QStringLiteral("auth_gate.environment.identity_reset_failed"), QStringLiteral("logout_revocation_pending"));
        outcome = LocalIdentityResetOutcome::logoutPending;
    } catch (...) {
        if (!*alive)
            co_return LocalIdentityResetOutcome::failed;
        mark(QStringLiteral("auth_gate.environment.identity_reset_failed"), exceptionTypeName(std::current_exception()));
    }
    m_teardown.end();
    m_issue.setAction(StartupIssueState::Action::none);
    rebuild();
    if (outcome == LocalIdentityResetOutcome::reset || outcome == LocalIdentityResetOutcome::partlyReset
        || outcome == LocalIdentityResetOutcome::notNeeded)
        recheck();
    co_return outcome;
}

QCoro::Task<void> AuthGate::awaitSignInReset(bool acceptLostLogout, std::shared_ptr<StartupSignInResetResult> result)
{
    const Future<StartupSignInResetResult> reset = m_deps.resetStartupSignIn(acceptLostLogout);
    *result = co_await reset;
}

void AuthGate::recheck(bool quiet)
{
    if (m_checking || m_issue.action() != StartupIssueState::Action::none)
        return;
    m_issue.cancelAutoRetry();
    m_checking = true;
    m_issue.clear();
    if (quiet) {
        // The held issue stays on screen with its actions blocked; it is shown again once the
        // run has its number.
        m_issue.beginQuietRecheck();
        spawn(checkAuth(), QStringLiteral("auth gate quiet re-check"));
        rebuild();
        return;
    }
    m_issue.dropHeld();
    rebuild();
    spawn(checkAuth(), QStringLiteral("auth gate re-check"));
}

QCoro::Task<void> AuthGate::reloadAndRecheck()
{
    if (m_teardown.active())
        co_return;
    cancelBackgroundVerification();
    revokeAutoConnectPermit();
    const std::shared_ptr<bool> alive = m_alive;
    try {
        auto reload = m_deps.reloadConfig();
        co_await std::move(reload);
    } catch (...) {
        // The re-check reports what is still missing.
    }
    if (!*alive)
        co_return;
    m_checking = true;
    m_issue.clear();
    rebuild();
    auto check = checkAuth();
    co_await std::move(check);
}

// --- session restore and verification -----------------------------------------------------

QCoro::Task<AuthGate::RestoreResult> AuthGate::refreshAuthCache()
{
    const std::shared_ptr<bool> alive = m_alive;
    Clock& clock = *m_deps.clock;
    const Duration started = clock.monotonicNow();
    mark(QStringLiteral("http_ready.await"));
    {
        const Future<void> ready = withTimeout(m_deps.httpClientReady(), httpReadyLimit, clock);
        try {
            co_await ready;
            if (!*alive)
                co_return RestoreResult { false, false, false, true };
        } catch (...) {
            consolePrint(QStringLiteral("[AuthGate] httpReady timed out, proceeding with default client"));
        }
    }
    mark(QStringLiteral("auth_cache.refresh.start"));
    try {
        auto refresh = m_deps.refreshApiAuthCache();
        co_await std::move(refresh);
        if (!*alive)
            co_return RestoreResult { false, false, false, true };
    } catch (...) {
        // Older stored values that cannot be read play no part in the session below.
    }
    mark(QStringLiteral("auth_cache.refresh.ready"));
    mark(QStringLiteral("auth.mode.standard"));
    auto readToken = m_deps.readSessionToken();
    const std::optional<QString> token = co_await std::move(readToken);
    if (!*alive)
        co_return RestoreResult { false, false, false, true };
    if (!token || token->isEmpty()) {
        consolePrint(QStringLiteral("[AuthGate] v2 mode: no session token"));
        mark(QStringLiteral("auth.session.absent"));
        co_return RestoreResult {};
    }
    auto readTrust = m_deps.validation->readOfflineTrust();
    const SessionValidation::OfflineTrust trust = co_await std::move(readTrust);
    if (!*alive)
        co_return RestoreResult { false, false, false, true };
    if (trust.state == SessionValidation::TrustState::valid) {
        consolePrint(QStringLiteral("[AuthGate] v2 mode: optimistic render (offline-trust valid), verifying token in background"));
        mark(QStringLiteral("auth.session.verify.optimistic"));
        co_return RestoreResult { true, true, false, false };
    }
    consolePrint(QStringLiteral("[AuthGate] v2 mode: verifying session token online"));
    mark(QStringLiteral("auth.session.verify.start"));
    const qint64 g = m_deps.sessions->generation();
    AuthSessionAccess* sessions = m_deps.sessions;
    const CurrentTest current = [this, alive, sessions, g] { return *alive && !m_teardown.active() && sessions->generation() == g; };
    const std::optional<Duration> budget = verificationBudget(clock.monotonicNow() - started);
    auto verify = runSessionVerification(true, current, true, requestTimeout, budget, QStringLiteral("auth.session.request"), false);
    const Verification outcome = co_await std::move(verify);
    if (!*alive)
        co_return RestoreResult { false, false, false, true };
    RestoreResult r;
    QString detail;
    switch (outcome) {
    case Verification::superseded:
        r = { false, false, false, true };
        detail = QStringLiteral("superseded");
        break;
    case Verification::accepted:
    case Verification::offlineTrusted:
    case Verification::rejectionTeardownPending:
        r = { true, false, false, false };
        detail = QStringLiteral("valid");
        break;
    case Verification::unverified:
        r = { true, true, true, false };
        detail = QStringLiteral("unverified");
        break;
    case Verification::rejected:
        detail = QStringLiteral("invalid");
        break;
    }
    mark(QStringLiteral("auth.session.verify.done"), detail);
    co_return r;
}

QCoro::Task<AuthGate::Verification> AuthGate::verifySavedSession(bool background, CurrentTest current, bool freshClient)
{
    try {
        if (background) {
            auto run = runSessionVerification(false, current, false, backgroundRequestTimeout, std::nullopt,
                QStringLiteral("auth.session.background_request"), freshClient);
            co_return co_await std::move(run);
        }
        auto readTrust = m_deps.validation->readOfflineTrust();
        const SessionValidation::OfflineTrust trust = co_await std::move(readTrust);
        const bool valid = trust.state == SessionValidation::TrustState::valid;
        auto run = runSessionVerification(
            !valid, current, true, requestTimeout, std::chrono::seconds(12), QStringLiteral("auth.session.request"), false);
        co_return co_await std::move(run);
    } catch (...) {
        consolePrint(
            QStringLiteral("[AuthGate] Background token verification errored (keeping session): ") + textOf(std::current_exception()));
        co_return Verification::unverified;
    }
}

QCoro::Task<AuthGate::Verification> AuthGate::runSessionVerification(bool retryInconclusive, CurrentTest current, bool offlineFallback,
    Duration timeout, std::optional<Duration> retryBudget, QString label, bool freshClient)
{
    const std::shared_ptr<bool> alive = m_alive;
    auto first = attemptSessionVerification(false, label, timeout, freshClient);
    Attempt attempt = co_await std::move(first);
    if (!*alive || attempt == Attempt::superseded)
        co_return Verification::superseded;
    if (!current()) {
        mark(label + QStringLiteral(".superseded"));
        co_return Verification::superseded;
    }
    if (attempt == Attempt::inconclusive && retryInconclusive) {
        if (!retryBudget) {
            mark(label + QStringLiteral(".retry.skipped"), QStringLiteral("budget"));
        } else {
            auto second = attemptSessionVerification(true, label + QStringLiteral(".retry"), *retryBudget, freshClient);
            attempt = co_await std::move(second);
            if (!*alive || attempt == Attempt::superseded)
                co_return Verification::superseded;
            if (!current()) {
                mark(label + QStringLiteral(".superseded"));
                co_return Verification::superseded;
            }
        }
    }
    if (attempt == Attempt::accepted) {
        m_teardown.settleRejectedSession();
        spawn(m_deps.validation->recordSessionValidated(m_deps.sessions->generation()), QStringLiteral("session validated"));
        co_return Verification::accepted;
    }
    if (attempt == Attempt::rejected) {
        auto teardown = teardownRejectedSession();
        const std::optional<bool> down = co_await std::move(teardown);
        if (!*alive)
            co_return Verification::superseded;
        if (!down)
            co_return Verification::superseded;
        co_return *down ? Verification::rejected : Verification::rejectionTeardownPending;
    }
    if (!offlineFallback)
        co_return Verification::unverified;
    mark(QStringLiteral("auth.session.offline_trust.start"));
    auto readTrust = m_deps.validation->readOfflineTrust();
    const SessionValidation::OfflineTrust trust = co_await std::move(readTrust);
    if (!*alive)
        co_return Verification::superseded;
    const qint64 hours = trust.age ? std::chrono::duration_cast<std::chrono::hours>(*trust.age).count() : 0;
    switch (trust.state) {
    case SessionValidation::TrustState::valid:
        consolePrint(QStringLiteral("[AuthGate] Within offline trust window (%1h/72h)").arg(hours));
        mark(QStringLiteral("auth.session.offline_trust.accepted"));
        co_return Verification::offlineTrusted;
    case SessionValidation::TrustState::absent:
        mark(QStringLiteral("auth.session.offline_trust.absent"));
        mark(QStringLiteral("auth.session.offline_trust.absent_optimistic"));
        break;
    case SessionValidation::TrustState::expired:
        mark(QStringLiteral("auth.session.offline_trust.expired"), QString::number(hours) + QStringLiteral("h"));
        mark(QStringLiteral("auth.session.offline_trust.expired_optimistic"));
        break;
    case SessionValidation::TrustState::unreadable:
        mark(QStringLiteral("auth.session.offline_trust.failed"));
        mark(QStringLiteral("auth.session.offline_trust.absent_optimistic"), QStringLiteral("unreadable"));
        break;
    }
    consolePrint(QStringLiteral("[AuthGate] Session unverified (offline trust ") + SessionValidation::stateName(trust.state)
        + QStringLiteral("); keeping it and verifying in the background"));
    co_return Verification::unverified;
}

QCoro::Task<AuthGate::Attempt> AuthGate::attemptSessionVerification(bool retry, QString label, Duration timeout, bool freshClient)
{
    const std::shared_ptr<bool> alive = m_alive;
    mark(label + QStringLiteral(".start"));
    const auto report = [&](const QString& outcome, const QString& detail) {
        if (retry)
            mark(label + QStringLiteral(".failed"), detail);
        else
            mark(label + QStringLiteral(".") + outcome, detail);
    };
    const Future<UserInfo> probe = toFuture(m_deps.userInfo(freshClient));
    const Future<UserInfo> bounded = withTimeout(probe, timeout, *m_deps.clock);
    try {
        co_await bounded;
        if (!*alive)
            co_return Attempt::superseded;
        mark(label + QStringLiteral(".accepted"));
        co_return Attempt::accepted;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!*alive)
            co_return Attempt::superseded;
        if (!probe.isReady()) {
            mark(label + QStringLiteral(".timeout"));
            co_return Attempt::inconclusive;
        }
        if (isStale(error)) {
            mark(label + QStringLiteral(".superseded"));
            co_return Attempt::superseded;
        }
        if (isAuthInvalidError(error)) {
            consolePrint(QStringLiteral("[AuthGate] Token validation failed (server rejection): ") + textOf(error));
            mark(label + QStringLiteral(".rejected"));
            co_return Attempt::rejected;
        }
        bool network = false;
        try {
            std::rethrow_exception(error);
        } catch (const EncryptedHttpException& e) {
            network = !e.serverVerified();
        } catch (...) {
        }
        if (network) {
            report(QStringLiteral("network_failed"), QStringLiteral("network"));
        } else {
            consolePrint(QStringLiteral("[AuthGate] Inconclusive token verification failure: ") + textOf(error));
            report(QStringLiteral("inconclusive"), QStringLiteral("inconclusive"));
        }
        co_return Attempt::inconclusive;
    }
}

QCoro::Task<void> AuthGate::verifySessionInBackground()
{
    const std::shared_ptr<bool> alive = m_alive;
    const qint64 g = m_deps.sessions->generation();
    const qint64 check = m_checkGeneration;
    AuthSessionAccess* sessions = m_deps.sessions;
    const CurrentTest current = [this, alive, sessions, g, check] {
        return *alive && m_signedIn && !m_teardown.active() && m_checkGeneration == check && sessions->generation() == g;
    };
    auto verify = verifySavedSession(false, current, false);
    const Verification outcome = co_await std::move(verify);
    if (!*alive || outcome == Verification::superseded)
        co_return;
    if (outcome != Verification::rejected && outcome != Verification::rejectionTeardownPending && !current())
        co_return;
    auto apply = applyVerificationOutcome(outcome, true);
    co_await std::move(apply);
}

QCoro::Task<void> AuthGate::applyVerificationOutcome(Verification outcome, bool autoConnectAllowed)
{
    const std::shared_ptr<bool> alive = m_alive;
    if (outcome == Verification::superseded)
        co_return;
    if (outcome == Verification::unverified) {
        mark(QStringLiteral("auth.session.verify.background.unverified"));
        startDeferredVerification();
        co_return;
    }
    m_deferred->forget();
    if (outcome == Verification::rejected) {
        revokeAutoConnectPermit();
        consolePrint(QStringLiteral("[AuthGate] Background verification rejected token → returning to auth screen"));
        m_signedIn = false;
        rebuild();
        co_return;
    }
    if (rejectionTeardownPending()) {
        revokeAutoConnectPermit();
        consolePrint(QStringLiteral(
            "[AuthGate] Rejected session retained only so the user can retry teardown; skipping device registration and auto-connect"));
        co_return;
    }
    if (!m_signedIn || m_teardown.active())
        co_return;
    mark(QStringLiteral("auth.optimistic.post_verify_tasks.schedule"));
    auto owner = restoreAccountOwner();
    co_await std::move(owner);
    if (!*alive)
        co_return;
    auto scope = initBundleRuntimeScope();
    co_await std::move(scope);
    if (!*alive)
        co_return;
    spawn(registerDeviceAtStartup(), QStringLiteral("device registration after verification"));
    if (autoConnectAllowed) {
        auto connect = startupAutoConnect();
        co_await std::move(connect);
        if (!*alive)
            co_return;
    } else {
        revokeAutoConnectPermit();
    }
}

// --- deferred verification ------------------------------------------------------------------

void AuthGate::startDeferredVerification()
{
    m_deferred->start();
}

void AuthGate::scheduleBackgroundRetry()
{
    m_deferred->schedule();
}

void AuthGate::onDeferredAttemptDue(qint64 backgroundGeneration, bool triggered)
{
    spawn(runBackgroundRetryAttempt(backgroundGeneration, triggered), QStringLiteral("deferred session verification"));
}

bool AuthGate::isBackgrounded() const
{
    return m_deps.autoConnectWatch.backgrounded && m_deps.autoConnectWatch.backgrounded();
}

QCoro::Task<void> AuthGate::runBackgroundRetryAttempt(qint64 b, bool triggered)
{
    if (m_deferred->state() == DeferredVerification::State::attempting && b == m_deferred->generation()) {
        if (triggered)
            m_deferred->queueAttempt();
        co_return;
    }
    if (m_deferred->state() != DeferredVerification::State::waiting)
        co_return;
    const std::shared_ptr<bool> alive = m_alive;
    const qint64 s = *m_deferred->sessionGeneration();
    const CurrentTest current = [this, alive, b, s] { return *alive && deferredVerificationCurrent(b, s); };
    if (!current()) {
        stopDeferredVerification();
        co_return;
    }
    // In the background the attempt waits for its timer; it is not armed after it fired.
    if (isBackgrounded()) {
        if (!m_deferred->timerArmed())
            m_deferred->schedule(true);
        co_return;
    }
    m_deferred->beginAttempt();
    const int a = m_deferred->attempt();
    auto verify = verifySavedSession(true, current, triggered);
    Verification outcome = co_await std::move(verify);
    if (!*alive || b != m_deferred->generation())
        co_return;
    m_deferred->attemptEnded();
    const QString detail = QStringLiteral("attempt=") + QString::number(a);
    if (outcome == Verification::unverified && m_deferred->acceptedMeanwhile())
        outcome = Verification::accepted;
    switch (outcome) {
    case Verification::superseded:
        mark(QStringLiteral("auth.session.background_retry.superseded"), detail);
        stopDeferredVerification();
        co_return;
    case Verification::rejected:
    case Verification::rejectionTeardownPending: {
        mark(QStringLiteral("auth.session.background_retry.rejected"), detail);
        cancelBackgroundVerification();
        auto apply = applyVerificationOutcome(outcome, false);
        co_await std::move(apply);
        co_return;
    }
    case Verification::accepted:
    case Verification::offlineTrusted: {
        const bool allowed = m_autoConnect.lateAcceptanceMayConnect();
        mark(QStringLiteral("auth.session.background_retry.accepted"),
            detail + QStringLiteral(" auto_connect=") + (allowed ? QStringLiteral("allowed") : QStringLiteral("withheld")));
        cancelBackgroundVerification();
        auto apply = applyVerificationOutcome(outcome, allowed);
        co_await std::move(apply);
        co_return;
    }
    case Verification::unverified:
        mark(QStringLiteral("auth.session.background_retry.inconclusive"), detail);
        if (!m_deferred->takeQueued()) {
            m_deferred->advance();
            co_return;
        }
        m_deferred->advanceNow();
        auto next = runBackgroundRetryAttempt(b, true);
        co_await std::move(next);
        co_return;
    }
}

void AuthGate::cancelBackgroundVerification()
{
    m_deferred->cancel();
}

bool AuthGate::deferredVerificationCurrent(qint64 backgroundGeneration, qint64 sessionGeneration) const
{
    return backgroundGeneration == m_deferred->generation() && m_signedIn && !m_teardown.active()
        && m_deps.sessions->generation() == sessionGeneration;
}

void AuthGate::stopDeferredVerification()
{
    cancelBackgroundVerification();
    revokeAutoConnectPermit();
}

// --- follow-ups of a kept session -----------------------------------------------------------

QCoro::Task<void> AuthGate::restoreAccountOwner()
{
    const std::shared_ptr<bool> alive = m_alive;
    if (m_deps.sessions->userId())
        co_return;
    const qint64 g = m_deps.sessions->generation();
    std::optional<QString> owner;
    try {
        auto read = m_deps.accountOwner();
        owner = co_await std::move(read);
        if (!*alive)
            co_return;
    } catch (...) {
        consolePrint(QStringLiteral("[AuthGate] Durable account owner restore failed: ") + textOf(std::current_exception()));
    }
    if (owner && !owner->trimmed().isEmpty() && m_deps.sessions->generation() == g && m_deps.sessions->putUserId(owner->trimmed(), g))
        mark(QStringLiteral("auth.account_owner.restored"));
}

QCoro::Task<void> AuthGate::initBundleRuntimeScope()
{
    std::optional<QString> id;
    QString airport;
    try {
        if (const std::optional<Json> user = m_deps.sessions->userInfo())
            id = accountIdOf(*user);
        if (!id)
            id = m_deps.sessions->userId();
        airport = m_deps.airportId();
    } catch (...) {
        consolePrint(QStringLiteral("[AuthGate] Failed to initialize authenticated bundle runtime (non-fatal): ")
            + textOf(std::current_exception()));
        co_return;
    }
    auto bind = bindBundleRuntimeScope(std::move(id), std::move(airport));
    co_await std::move(bind);
}

QCoro::Task<void> AuthGate::bindBundleRuntimeScope(std::optional<QString> accountId, QString airportId)
{
    const std::shared_ptr<bool> alive = m_alive;
    std::function<bool()> signOutRunning = [this, alive] { return !*alive || m_teardown.active(); };
    auto bind = m_deps.bundles->bindSignedInAccount(std::move(accountId), std::move(airportId), std::move(signOutRunning));
    co_await std::move(bind);
}

QCoro::Task<void> AuthGate::recoverEgressAtStartup()
{
    const Future<void> recovered = m_deps.egress->recoverAtStartup(m_deps.fetchNodes);
    co_await recovered;
}

QCoro::Task<void> AuthGate::registerDeviceAtStartup()
{
    const std::shared_ptr<bool> alive = m_alive;
    mark(QStringLiteral("device.register.resolve_user.start"));
    const QString airport = m_deps.airportId().trimmed();
    const auto usable = [&airport](const std::optional<QString>& v) -> std::optional<QString> {
        if (!v || v->trimmed().isEmpty() || v->trimmed() == airport)
            return std::nullopt;
        return v->trimmed();
    };
    std::optional<QString> user;
    if (const std::optional<Json> cached = m_deps.sessions->userInfo())
        user = usable(accountIdOf(*cached));
    if (!user) {
        try {
            const Future<UserInfo> read = withTimeout(toFuture(m_deps.userInfo(false)), userInfoLimit, *m_deps.clock);
            const UserInfo info = co_await read;
            if (!*alive)
                co_return;
            user = usable(info.uuid);
            if (!user)
                user = usable(info.email);
        } catch (...) {
            consolePrint(QStringLiteral("[AuthGate] Failed to get user info for device registration: ") + textOf(std::current_exception()));
        }
    }
    if (!*alive)
        co_return;
    if (!user) {
        consolePrint(QStringLiteral("[AuthGate] No userId available for device registration"));
        mark(QStringLiteral("device.register.no_user"));
        co_return;
    }
    mark(QStringLiteral("device.register.request.start"));
    const Future<AuthGateServices::Registration> sent = toFuture(m_deps.services->registerDevice(*user));
    try {
        const Future<AuthGateServices::Registration> bounded = withTimeout(sent, registrationLimit, *m_deps.clock);
        const AuthGateServices::Registration r = co_await bounded;
        if (!*alive)
            co_return;
        if (r.ok) {
            consolePrint(QStringLiteral("[AuthGate] Device registered successfully"));
            mark(QStringLiteral("device.register.request.ready"));
        } else if (r.limitExceeded) {
            consolePrint(QStringLiteral("[AuthGate] Device limit exceeded: ") + r.message);
            mark(QStringLiteral("device.register.limit_exceeded"), r.message);
            onDeviceLimit(r.message);
        } else {
            consolePrint(QStringLiteral("[AuthGate] Device registration failed: ") + r.message);
            mark(QStringLiteral("device.register.failed"), r.message);
        }
    } catch (const TimeoutError&) {
        if (!*alive)
            co_return;
        consolePrint(QStringLiteral("[AuthGate] Device registration timeout"));
        mark(QStringLiteral("device.register.timeout"));
    } catch (...) {
        if (!*alive)
            co_return;
        const QString text = textOf(std::current_exception());
        consolePrint(QStringLiteral("[AuthGate] Device registration error: ") + text);
        reportStartupIssue(QStringLiteral("startup_device_register_failure"),
            QStringLiteral("Device registration failed after startup was released"), text, Json::object());
    }
}

QCoro::Task<void> AuthGate::startupAutoConnect()
{
    const std::optional<qint64> permit = m_autoConnect.permit();
    if (!autoConnectPermitValid(permit))
        co_return;
    const std::shared_ptr<bool> alive = m_alive;
    std::function<bool()> valid = [this, alive, permit] { return *alive && autoConnectPermitValid(permit); };
    try {
        auto connect = m_deps.services->autoConnectLastNode(std::move(valid));
        const std::optional<QString> outcome = co_await std::move(connect);
        if (outcome)
            mark(QStringLiteral("auth.startup_auto_connect"), *outcome);
    } catch (...) {
        consolePrint(QStringLiteral("[AuthGate] Auto-connect on launch failed (non-fatal): ") + textOf(std::current_exception()));
    }
}

// --- sign-in and sign-out -------------------------------------------------------------------

void AuthGate::onDeviceKicked(const QString& reason)
{
    if (m_deps.recordState)
        m_deps.recordState(QStringLiteral("device_kicked"));
    consolePrint(QStringLiteral("[AuthGate] Device kicked, logging out... reason=") + reason);
    Q_EMIT deviceKicked(reason);
    spawn(logout(), QStringLiteral("logout after a device kick"));
}

void AuthGate::onDeviceLimit(const QString& message)
{
    if (m_deviceLimitDialog == DeviceLimitDialog::open)
        return;
    m_deviceLimitDialog = DeviceLimitDialog::open;
    const std::shared_ptr<bool> alive = m_alive;
    // After the current frame, so that two reports in one pass open one dialog.
    m_deps.clock->singleShot(Duration(0), this, [this, alive, message] {
        if (*alive)
            spawn(showDeviceLimitDialog(message.trimmed()), QStringLiteral("device limit dialog"));
    });
}

QCoro::Task<void> AuthGate::showDeviceLimitDialog(QString message)
{
    const std::shared_ptr<bool> alive = m_alive;
    if (!m_prompts) {
        m_deviceLimitDialog = DeviceLimitDialog::closed;
        co_return;
    }
    AuthGatePrompts* prompts = m_prompts;
    bool confirmed = false;
    try {
        const Future<bool> asked = prompts->confirmDeviceLimit(message);
        confirmed = co_await asked;
    } catch (...) {
        confirmed = false;
    }
    if (!*alive)
        co_return;
    m_deviceLimitDialog = DeviceLimitDialog::closed;
    if (!confirmed || !m_prompts)
        co_return;
    const Future<void> page = m_prompts->openDeviceManagement();
    co_await page;
}

QCoro::Task<void> AuthGate::handleLoginLink(QString link, bool external)
{
    if (m_teardown.active())
        co_return;
    if (m_linkIntake->state() == LoginLinkIntake::State::handling) {
        if (m_prompts)
            m_prompts->toast(AuthGatePrompts::Toast::info, m_prompts->text(AuthGatePrompts::Notice::linkAlreadyHandled));
        co_return;
    }
    if (m_linkIntake->completedBefore(link) || link.size() > LoginLink::kMaxLength || !LoginLink::isLoginLink(QUrl(link, QUrl::StrictMode)))
        co_return;
    if (!m_prompts || !m_deps.quickLogin)
        co_return;
    const std::shared_ptr<bool> alive = m_alive;
    m_linkIntake->beginHandling();
    std::optional<QString> failure;
    try {
        auto running = runLoginLink(link, external);
        co_await std::move(running);
    } catch (const QrLoginError& e) {
        failure = m_prompts ? m_prompts->text(e) : e.message();
    } catch (...) {
        const QString text = textOf(std::current_exception());
        failure = m_prompts ? m_prompts->text(AuthGatePrompts::Notice::loginFailed, text) : text;
    }
    if (!*alive)
        co_return;
    m_linkIntake->endHandling();
    if (failure && m_prompts)
        m_prompts->toast(AuthGatePrompts::Toast::error, *failure);
}

QCoro::Task<void> AuthGate::runLoginLink(QString link, bool external)
{
    const std::shared_ptr<bool> alive = m_alive;
    const LoginLink parsed = LoginLink::parse(link);
    QuickLoginHandler* handler = m_deps.quickLogin;
    if (parsed.kind == QuickLoginKind::tokenLogin) {
        if (m_signedIn) {
            m_prompts->toast(AuthGatePrompts::Toast::info, m_prompts->text(AuthGatePrompts::Notice::signOutBeforeTokenLogin));
            co_return;
        }
        const Future<bool> asked = m_prompts->confirmTokenLogin();
        const bool confirmed = co_await asked;
        if (!*alive || !confirmed || m_teardown.active())
            co_return;
        auto login = handler->consumeTokenLogin(link);
        const QString email = co_await std::move(login);
        if (!*alive || m_teardown.active())
            co_return;
        m_linkIntake->completed(link);
        auto completion = onLoggedIn();
        co_await std::move(completion);
        if (!*alive || !m_prompts)
            co_return;
        const QString account = email.trimmed();
        m_prompts->toast(AuthGatePrompts::Toast::success, m_prompts->text(AuthGatePrompts::Notice::signedIn, account));
        co_return;
    }
    if (!m_signedIn) {
        m_prompts->toast(AuthGatePrompts::Toast::info, m_prompts->text(AuthGatePrompts::Notice::signInBeforeDesktopConfirm));
        co_return;
    }
    const QString airport = m_deps.airportId ? m_deps.airportId().trimmed() : QString();
    if (airport.isEmpty())
        throw QrLoginError(QrLoginReason::airportNotConfigured);
    const Future<bool> asked = m_prompts->confirmDesktopLogin(external, parsed);
    const bool confirmed = co_await asked;
    if (!*alive || !confirmed || m_teardown.active())
        co_return;
    auto confirm = handler->confirmDesktopLink(link, airport);
    co_await std::move(confirm);
    if (!*alive || m_teardown.active())
        co_return;
    m_linkIntake->completed(link);
    if (m_prompts)
        m_prompts->toast(AuthGatePrompts::Toast::success, m_prompts->text(AuthGatePrompts::Notice::desktopLoginConfirmed));
}

QCoro::Task<void> AuthGate::onLoggedIn()
{
    if (m_teardown.active()) {
        consolePrint(QStringLiteral("[AuthGate] Ignoring login completion during logout"));
        co_return;
    }
    const std::shared_ptr<bool> alive = m_alive;
    cancelBackgroundVerification();
    closeAutoConnectWindow();
    m_deferred->forget();
    if (m_deps.recordUserAction)
        m_deps.recordUserAction(QStringLiteral("login_success"));
    auto caches = clearAccountCaches(QStringLiteral("[AuthGate] cache clear on login failed (non-fatal): "), false);
    co_await std::move(caches);
    if (!*alive)
        co_return;
    auto owner = restoreAccountOwner();
    co_await std::move(owner);
    if (!*alive)
        co_return;
    auto scope = initBundleRuntimeScope();
    co_await std::move(scope);
    if (!*alive)
        co_return;
    if (!*alive || m_teardown.active())
        co_return;
    m_signedIn = true;
    m_checking = false;
    m_issue.clear();
    rebuild();
    startSessionRefresh();
    spawn(registerDeviceAtStartup(), QStringLiteral("device registration after sign-in"));
}

QCoro::Task<void> AuthGate::clearAccountCaches(QString failureText, bool clearSnapshot)
{
    const std::shared_ptr<bool> alive = m_alive;
    try {
        if (!clearSnapshot) {
            auto chat = m_deps.neighbours->clearChatCache();
            co_await std::move(chat);
            if (!*alive)
                co_return;
        }
        auto nodes = m_deps.neighbours->clearNodeCache(clearSnapshot);
        co_await std::move(nodes);
        if (!*alive)
            co_return;
        auto files = m_deps.neighbours->deleteRoutingCacheFiles();
        co_await std::move(files);
        if (!*alive)
            co_return;
        auto rules = m_deps.neighbours->clearRuleSubscriptions();
        co_await std::move(rules);
        if (!*alive)
            co_return;
    } catch (...) {
        consolePrint(failureText + textOf(std::current_exception()));
    }
}

QCoro::Task<SessionTeardown::Result> AuthGate::teardownTransaction(SessionTeardown::Action action)
{
    auto running = m_teardown.transaction(std::move(action), m_alive);
    co_return co_await std::move(running);
}

QCoro::Task<void> AuthGate::clearSessionState(QString reason)
{
    const std::shared_ptr<bool> alive = m_alive;
    // A step without a failure line ends the clearing when it fails: the chat cache, the
    // bundles' release and the account caches must not seem cleared.
    struct Step {
        std::function<QCoro::Task<void>()> run;
        QString failureLine;
        bool redact = false;
    };
    const Step steps[] = {
        { [this, reason] { return m_deps.services->closeConnectionSessions(reason); },
            QStringLiteral("[AuthGate] Connection telemetry cleanup failed: "), true },
        { [this] { return m_deps.neighbours->clearChatCache(); }, {} },
        { [this] { return m_deps.bundles->releaseForSignOut(); }, {} },
        { [this] { return m_deps.services->resetDeviceForLogout(); },
            QStringLiteral("[AuthGate] Device unregister failed during logout: ") },
        { [this] { return m_deps.serverLogout(); }, QStringLiteral("[AuthGate] Server logout failed; local session was cleared: ") },
        { [this] { return m_deps.clearStoredAuth(); }, QStringLiteral("[AuthGate] Local auth fallback clear failed: ") },
        { [this] { return clearAccountCaches(QStringLiteral("[AuthGate] Account cache clear failed on logout: "), true); }, {} },
        { [this] { return m_deps.bundles->resetSession(); },
            QStringLiteral("[AuthGate] Failed to clear bundle client identity on logout: ") },
    };
    for (const Step& step : steps) {
        if (step.failureLine.isEmpty()) {
            auto running = step.run();
            co_await std::move(running);
        } else {
            try {
                auto running = step.run();
                co_await std::move(running);
            } catch (...) {
                const QString text = textOf(std::current_exception());
                consolePrint(step.failureLine + (step.redact ? redactSensitive(text) : text));
            }
        }
        if (!*alive)
            co_return;
    }
}

QCoro::Task<void> AuthGate::logout()
{
    if (!m_teardown.begin(SessionTeardown::Running::logout))
        co_return;
    const std::shared_ptr<bool> alive = m_alive;
    if (m_deps.recordUserAction)
        m_deps.recordUserAction(QStringLiteral("logout"));
    cancelBackgroundVerification();
    closeAutoConnectWindow();
    revokeAutoConnectPermit();
    const bool wasDeferred = m_deferred->deferred();
    m_checking = true;
    rebuild();
    m_deps.sessions->invalidate();
    m_deps.neighbours->resetRuleSubscriptionsForAirport();
    std::optional<QString> failure;
    try {
        auto teardown = teardownTransaction([this] { return clearSessionState(QStringLiteral("auth_logout")); });
        const SessionTeardown::Result r = co_await std::move(teardown);
        if (!*alive)
            co_return;
        if (r.error || r.stillConnected) {
            consolePrint(QStringLiteral("[AuthGate] Logout tunnel teardown incomplete: error=")
                + redactSensitive(r.error.value_or(QStringLiteral("none"))) + QStringLiteral(", stillConnected=")
                + (r.stillConnected ? QStringLiteral("true") : QStringLiteral("false")));
            failure = r.error.value_or(QStringLiteral("tunnel still connected"));
        }
    } catch (...) {
        if (!*alive)
            co_return;
        failure = textOf(std::current_exception());
        consolePrint(QStringLiteral("[AuthGate] Logout transaction failed: ") + redactSensitive(*failure));
    }
    m_checking = false;
    if (failure) {
        m_signedIn = true;
        m_teardown.setLogoutError(*failure);
    } else {
        m_deferred->forget();
        m_signedIn = false;
    }
    m_teardown.end();
    rebuild();
    if (failure) {
        Q_EMIT logoutFailed(*failure);
        if (wasDeferred && m_signedIn) {
            mark(QStringLiteral("auth.session.background_retry.resumed"), QStringLiteral("logout"));
            startDeferredVerification();
        }
    }
}

QCoro::Task<std::optional<bool>> AuthGate::teardownRejectedSession()
{
    if (!m_teardown.begin(SessionTeardown::Running::rejectedSession)) {
        mark(QStringLiteral("auth.session.teardown.skipped"), QStringLiteral("server rejection"));
        co_return std::nullopt;
    }
    const std::shared_ptr<bool> alive = m_alive;
    mark(QStringLiteral("auth.session.teardown.start"), QStringLiteral("server rejection"));
    m_deps.sessions->invalidate();
    m_deps.neighbours->resetRuleSubscriptionsForAirport();
    SessionTeardown::Result r;
    try {
        auto teardown = teardownTransaction([this] { return clearSessionState(QStringLiteral("auth_rejected")); });
        r = co_await std::move(teardown);
    } catch (...) {
        if (!*alive)
            co_return false;
        m_teardown.end();
        mark(QStringLiteral("auth.session.teardown.failed"));
        m_teardown.keepRejectedSession();
        consolePrint(QStringLiteral("[AuthGate] Rejected-session revocation failed (server rejection): ")
            + redactSensitive(textOf(std::current_exception())));
        co_return false;
    }
    if (!*alive)
        co_return false;
    m_teardown.end();
    if (!r.error && !r.stillConnected) {
        m_teardown.settleRejectedSession();
        mark(QStringLiteral("auth.session.teardown.ready"));
        co_return true;
    }
    mark(QStringLiteral("auth.session.teardown.pending"));
    m_teardown.keepRejectedSession();
    consolePrint(QStringLiteral("[AuthGate] Rejected-session teardown incomplete (server rejection): error=")
        + redactSensitive(r.error.value_or(QStringLiteral("none"))) + QStringLiteral(", stillConnected=")
        + (r.stillConnected ? QStringLiteral("true") : QStringLiteral("false")));
    co_return false;
}
