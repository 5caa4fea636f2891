#include "app/auth/auth_gate.h"

#include "app/api/airport_service.h"
#include "app/api/api_config.h"
#include "app/api/api_errors.h"
#include "app/api/api_exception.h"
#include "app/auth/auth_api.h"
#include "app/auth/auth_gate_prompts.h"
#include "app/auth/auth_gate_services.h"
#include "app/auth/auth_neighbours.h"
#include "app/auth/auth_session_access.h"
#include "app/auth/login_link_intake.h"
#include "app/auth/pending_logout_revocation_exception.h"
#include "app/auth/quick_login_handler.h"
#include "app/auth/session_refresher.h"
#include "app/auth/startup_sign_in_reset.h"
#include "app/identity/key_manager.h"
#include "app/identity/key_operation_errors.h"
#include "app/log/breadcrumbs.h"
#include "app/log/log_redaction.h"
#include "app/log/secure_logger.h"
#include "app/nodes/query_client_holder.h"
#include "app/platform/connectivity_source.h"
#include "app/platform/crypto.h"
#include "app/platform/deep_links.h"
#include "app/runtime/exception_type_name.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"
#include "app/startup/security_initializer.h"
#include "app/startup/startup_issue_report.h"
#include "app/startup/startup_tracer.h"
#include "app/startup/ui_visibility_tracker.h"
#include "app/storage/account_id.h"
#include "app/storage/secure/secure_storage_service.h"
#include "app/storage/session_cache_stale.h"
#include "app/transport/encrypted_http_errors.h"

#include <QSet>
#include <QUrl>

#include <stdexcept>

namespace {

// The process-wide auto-connect permits: only the current, unrevoked one lets the start-up
// auto-connect run.
struct Permits {
    qint64 counter = 0;
    std::optional<qint64> current;
    std::optional<qint64> revoked;
};
Permits& permits()
{
    static Permits p;
    return p;
}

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

enum class IssueClass { other, network, identityStorage, keyJournal, locked };

IssueClass classify(const QString& text, bool networkError)
{
    if (text.contains(QLatin1String("device identity unavailable")))
        return IssueClass::locked;
    if (networkError || text.contains(QLatin1String("V3 key operation network failure"))
        || text.contains(QLatin1String("V3 bootstrap failed")))
        return IssueClass::network;
    for (const char* s : { "authentication operation must settle before key rotation",
             "unresolved identity operation belongs to another account", "pending refresh proof unavailable" })
        if (text.contains(QLatin1String(s)))
            return IssueClass::keyJournal;
    for (const char* s : { "identity storage reload failed", "identity storage commit failed", "secure storage key state unstable",
             "storage keyring not writable", "secure storage has no write key", "protected storage field unreadable" })
        if (text.contains(QLatin1String(s)))
            return IssueClass::identityStorage;
    return IssueClass::other;
}

bool unrecoverableStorage(const QString& text)
{
    for (const char* s : { "storage keyring not writable", "secure storage has no write key", "protected storage field unreadable" })
        if (text.contains(QLatin1String(s)))
            return true;
    return false;
}

QString className(IssueClass c)
{
    switch (c) {
    case IssueClass::network:
        return QStringLiteral("network");
    case IssueClass::identityStorage:
        return QStringLiteral("identity_storage");
    case IssueClass::keyJournal:
        return QStringLiteral("key_journal");
    case IssueClass::locked:
        return QStringLiteral("locked");
    case IssueClass::other:
        break;
    }
    return QStringLiteral("other");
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

// Holds copies of all it needs: the gate may be gone before the record is written.
QCoro::Task<void> reportThroughTracer(
    StartupTracer* tracer, std::function<Json()> context, Clock* clock, QString code, QString message, QString error, Json extra)
{
    StartupIssueReport issue;
    issue.code = std::move(code);
    issue.message = std::move(message);
    issue.extra = std::move(extra);
    if (!error.isEmpty())
        issue.error = std::make_exception_ptr(std::runtime_error(redactSensitive(error).toStdString()));
    try {
        co_await ::reportStartupIssue(*tracer, std::move(issue), context, clock);
    } catch (...) {
        consolePrint(QStringLiteral("[AuthGate] Startup diagnostics unavailable: ") + describeException(std::current_exception()));
    }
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
{
}

AuthGate::~AuthGate()
{
    *m_alive = false;
    m_autoRetryTimer.cancel();
    stopRetrySignals();
    cancelBackgroundVerification();
    closeAutoConnectWindow();
    revokePermit();
}

AuthGate::Dependencies AuthGate::productionDependencies()
{
    Dependencies deps;
    deps.sessions = &AuthSessionAccess::production();
    deps.neighbours = &AuthNeighbours::production();
    deps.services = &AuthGateServices::production();
    deps.validation = &SessionValidation::instance();
    deps.clock = &Clock::instance();
    // The start-up gate ran the security initialiser before showing this gate: its finished
    // run stands for the first check, failed or not; later checks (a retry) run it again
    // unless it succeeded.
    deps.startSecurityInit = [] {
        Completer<SecurityInitResult> result;
        const auto begin = [result] {
            static bool firstCheck = true;
            SecurityInitializer& initializer = SecurityInitializer::instance();
            const std::optional<Future<::SecurityInitResult>> last = initializer.lastRun();
            const bool first = std::exchange(firstCheck, false);
            const bool reuse = last && last->isReady() && (first || (!last->hasError() && last->result().success));
            Future<::SecurityInitResult> run = reuse ? *last : initializer.start();
            run.onReady([run, result]() mutable {
                if (run.hasError())
                    result.complete(SecurityInitResult { false, describeException(run.error()) });
                else
                    result.complete(SecurityInitResult { run.result().success, run.result().message });
            });
        };
        // A local identity reset in progress ends first, however it ends.
        if (const std::optional<Future<StartupSignInResetResult>> reset = StartupSignInReset::instance().running())
            reset->onReady(begin);
        else
            begin();
        return result.future();
    };
    // The own HTTP client is initialised by the security initialiser, which precedes the restore.
    deps.httpClientReady = [] { return Future<void>::ready(); };
    deps.refreshApiAuthCache = []() -> QCoro::Task<void> {
        ApiConfig config;
        auto token = config.readApiToken();
        co_await std::move(token);
        auto data = config.readApiAuthData();
        co_await std::move(data);
    };
    deps.readSessionToken = [] { return ApiConfig().readSessionToken(); };
    deps.accountOwner = [] { return KeyManager::instance().accountOwner(); };
    deps.userInfo = [](bool freshClient) -> QCoro::Task<UserInfo> {
        if (!freshClient)
            co_return co_await AuthApi::instance().userInfo();
        QueryClientHolder holder;
        Json user;
        try {
            user = co_await holder.userInfo();
        } catch (const EncryptedHttpException& e) {
            throw ApiException(e);
        }
        co_return UserInfo::fromUser(user);
    };
    deps.serverLogout = [] { return AuthApi::instance().logout(); };
    deps.clearStoredAuth = [] { return AuthApi::instance().clearStoredAuth(); };
    deps.airportId = [] { return AirportService::instance().airportId(); };
    deps.reloadConfig = [] { return AirportService::instance().reloadConfig(); };
    traceTo(deps, StartupTracer::instance(), startupIssueContext, Clock::instance());
    deps.launchId = [] { return SecureStorageService::instance().launchId(); };
    deps.recordUserAction = [](const QString& action) { Breadcrumbs::instance().recordUserAction(action); };
    deps.recordState = [](const QString& state) { Breadcrumbs::instance().recordState(state); };
    deps.refresher = &SessionRefresher::instance();
    deps.quickLogin = &QuickLoginHandler::production();
    deps.links = &DeepLinks::instance();
    deps.uiHidden = [] { return UiVisibilityTracker::instance().isHidden(); };
    deps.waitUntilUnlocked = [](Duration limit) -> QCoro::Task<bool> {
        const Future<bool> unlocked = SecureStorageService::instance().waitUntilUnlocked(limit);
        co_return co_await unlocked;
    };
    deps.retryUnlock = []() -> QCoro::Task<bool> {
        const Future<bool> unlocked = SecureStorageService::instance().retryUnlock();
        co_return co_await unlocked;
    };
    deps.connectivityKinds = [] { return ConnectivitySource::system().activeConnectionKinds(); };
    deps.resetStartupSignIn = [](bool acceptLostLogout) { return StartupSignInReset::instance().reset(acceptLostLogout); };
    deps.waiveDeviceIdentity = []() -> QCoro::Task<void> {
        const Future<bool> waived = SecureStorageService::instance().waiveDeviceIdentity();
        co_await waived;
    };
    return deps;
}

void AuthGate::traceTo(Dependencies& deps, StartupTracer& tracer, std::function<Json()> context, Clock& clock)
{
    StartupTracer* t = &tracer;
    Clock* c = &clock;
    deps.mark = [t](const QString& phase, const QString& detail) { t->mark(phase, detail); };
    deps.completeTrace = [t](const QString& phase) { t->complete(phase); };
    deps.reportStartupIssue = [t, c, context](QString code, QString message, QString error, Json extra) {
        return reportThroughTracer(t, context, c, std::move(code), std::move(message), std::move(error), std::move(extra));
    };
}

void AuthGate::start()
{
    mark(QStringLiteral("auth_gate.init_state"));
    if (m_deps.links && !m_linkIntake) {
        LoginLinkIntake::Dependencies intake;
        intake.links = m_deps.links;
        intake.gateReady = [this] { return !m_checking && !m_environmentError; };
        intake.handle = [this](const QString& link) { spawn(handleLoginLink(link, true), QStringLiteral("login link")); };
        m_linkIntake = new LoginLinkIntake(std::move(intake), this);
    }
    consolePrint(QStringLiteral("[AuthGate] started"));
    spawn(checkAuth(), QStringLiteral("auth gate check"));
    // Read after the check began, so that the start-up link waits for it.
    if (m_linkIntake)
        m_linkIntake->readInitialLinks();
}

AuthGate::View AuthGate::view() const
{
    if (m_checking)
        return m_heldIssue && m_heldIssueGeneration == m_checkGeneration && !m_signedIn ? View::issue : View::loading;
    if (m_environmentError)
        return View::issue;
    return m_signedIn ? View::shell : View::signIn;
}

std::optional<AuthGate::StartupIssue> AuthGate::issue() const
{
    if (m_checking && m_heldIssue && m_heldIssueGeneration == m_checkGeneration) {
        StartupIssue held = *m_heldIssue;
        held.busy = true; // a quiet re-check runs: the actions are blocked
        return held;
    }
    return issueFromState();
}

std::optional<AuthGate::StartupIssue> AuthGate::issueFromState() const
{
    if (!m_environmentError)
        return std::nullopt;
    StartupIssue i;
    i.slow = m_environmentSlow;
    i.network = m_networkIssue;
    i.localIdentity = m_localIdentityIssue;
    i.deviceIdentityUnavailable = m_deviceIdentityUnavailable;
    i.retryAllowed = m_retryAllowed;
    i.resetOffered = resetOffered();
    i.waiverOffered = m_deviceIdentityUnavailable && m_waiverOffered;
    i.logoutRevocationPending = m_logoutRevocationPending;
    i.busy = m_issueActionRunning || m_actionsBlocked;
    i.error = *m_environmentError;
    return i;
}

std::optional<QString> AuthGate::takeLogoutError()
{
    std::optional<QString> e = std::move(m_logoutError);
    m_logoutError.reset();
    return e;
}

bool AuthGate::autoConnectPermitValid(std::optional<qint64> permit) const
{
    return permit && permits().current == permit && permits().revoked != permit;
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
    if (!m_linkIntake || !m_linkIntake->pendingLink() || m_checking || m_environmentError)
        return;
    // Queued: a link is never handled from inside the state change that freed it.
    const std::shared_ptr<bool> alive = m_alive;
    m_deps.clock->singleShot(Duration(0), this, [this, alive] {
        if (*alive && m_linkIntake && !m_checking && !m_environmentError)
            m_linkIntake->gateBecameReady();
    });
}

std::optional<QString> AuthGate::pendingLoginLink() const
{
    if (!m_linkIntake)
        return std::nullopt;
    return m_linkIntake->pendingLink();
}

// --- the start-up run ---------------------------------------------------------------------

QCoro::Task<void> AuthGate::checkAuth()
{
    cancelBackgroundVerification();
    closeAutoConnectWindow();
    m_verificationDeferred = false;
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
                    lateOutcome<SecurityInitResult>(init,
                        [](const SecurityInitResult& late) {
                            return late.ok ? std::exception_ptr()
                                           : std::make_exception_ptr(
                                               ApiStateError(late.message.value_or(QStringLiteral("Security initialization failed"))));
                        }),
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
    if (m_heldIssue && m_heldIssueGeneration == generation) {
        // The quiet re-check has passed the restore: the loading view replaces the held issue.
        m_heldIssue.reset();
        m_retryRequested = false;
        rebuild();
    }
    if (r.superseded) {
        if (!m_sessionTeardown && generation == m_checkGeneration)
            checkEnvironment(true, QStringLiteral("Session verification superseded"), false);
        co_return;
    }
    const bool authenticated = r.authenticated;
    const bool keep = authenticated && !m_rejectionTeardownPending;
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
        issuePermit();
    } else {
        revokePermit();
    }
    if (keep && !r.verificationPending) {
        auto egress = recoverEgressAtStartup();
        co_await std::move(egress);
        if (!*alive)
            co_return;
    }
    m_signedIn = authenticated;
    m_checking = false;
    m_environmentError.reset();
    m_heldIssue.reset();
    rebuild();
    m_actionsBlocked = false;
    stopRetrySignals();
    if (m_deps.completeTrace)
        m_deps.completeTrace(authenticated ? QStringLiteral("startup.authenticated") : QStringLiteral("startup.unauthenticated"));
    if (authenticated)
        startFollowUps(r.verificationPending, r.unverified);
}

void AuthGate::startFollowUps(bool verificationPending, bool unverified)
{
    if (!m_rejectionTeardownPending)
        startSessionRefresh();
    if (!m_rejectionTeardownPending && !verificationPending) {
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
        = [this, alive, sessions, g] { return *alive && m_signedIn && !m_sessionTeardown && sessions->generation() == g; };
    std::function<QCoro::Task<void>()> rejected = [this, current] { return onSessionRefreshRejected(current); };
    spawn(m_deps.refresher->refresh(current, std::move(rejected)), QStringLiteral("session refresh"));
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
        if (!*alive || generation != m_checkGeneration || m_checking || !m_environmentError || !m_environmentSlow)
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
    mark(deadline ? QStringLiteral("auth_gate.environment.slow") : QStringLiteral("auth_gate.environment.failed"), error);
    const IssueClass c = deadline ? IssueClass::other : classify(error, false);
    const bool unrecoverable = c == IssueClass::keyJournal || (c == IssueClass::identityStorage && unrecoverableStorage(error));
    m_autoRetryTimer.cancel();
    const qint64 environment = ++m_environmentGeneration;
    const std::optional<StartupIssue> held = m_heldIssueGeneration == m_checkGeneration ? m_heldIssue : std::optional<StartupIssue>();
    m_heldIssue.reset();
    m_signedIn = false;
    m_checking = false;
    m_environmentSlow = deadline;
    m_retryAllowed = stageReached && !unrecoverable;
    m_localIdentityIssue = stageReached && (c == IssueClass::identityStorage || c == IssueClass::keyJournal);
    m_networkIssue = c == IssueClass::network;
    m_deviceIdentityUnavailable = !deadline && c == IssueClass::locked;
    m_environmentError = error;
    if (m_deviceIdentityUnavailable && !m_waiverTimerStarted) {
        m_waiverTimerStarted = true;
        const std::shared_ptr<bool> alive = m_alive;
        m_waiverTimer = m_deps.clock->singleShot(waiverOfferDelay, this, [this, alive] {
            if (!*alive)
                return;
            m_waiverOffered = true;
            rebuild();
        });
    } else if (!m_deviceIdentityUnavailable && !deadline) {
        ++m_environmentGeneration;
        m_waiverTimer.cancel();
        m_waiverTimerStarted = false;
        m_waiverOffered = false;
        m_deviceIdentityReadyCount = 0;
    }
    if (m_deviceIdentityUnavailable && stageReached)
        spawn(awaitDeviceIdentity(environment), QStringLiteral("device identity wait"));
    m_actionsBlocked = false;
    // A quiet re-check that ends in the same issue leaves the screen as it is.
    if (!held || issueFromState() != held)
        rebuild();
    if (m_retryRequested) {
        m_retryRequested = false;
        const std::shared_ptr<bool> alive = m_alive;
        m_deps.clock->singleShot(Duration(0), this, [this, alive] {
            if (*alive)
                retry();
        });
    }
    if (m_retryAllowed && m_networkIssue && m_autoRetryCount < autoRetryCap)
        scheduleAutoRetry();
    if (m_networkIssue && stageReached) {
        m_signalCooldown.cancel();
        m_pendingSignal.clear();
        m_signalsLive = true;
        const std::shared_ptr<bool> alive = m_alive;
        m_signalCooldown = m_deps.clock->singleShot(autoRetryDelay, this, [this, alive] {
            if (!*alive)
                return;
            const QString pending = std::exchange(m_pendingSignal, QString());
            m_signalCooldown = TimerHandle();
            if (!pending.isEmpty())
                onRetrySignal(pending);
        });
        watchConnectivity();
        // A change seen during the check waits for the cooldown like any signal.
        if (std::exchange(m_networkChangedDuringCheck, false))
            onRetrySignal(QStringLiteral("network_changed"));
    } else if (!(deadline && m_signalsLive)) {
        stopRetrySignals();
    }
    reportEnvironmentIssue(className(c), error, deadline);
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
    const bool exhausted = m_networkIssue && m_retryAllowed && m_autoRetryCount >= autoRetryCap;
    ReportedIssues& seen = reportedIssues();
    if (issueClass == QLatin1String("locked") && seen.reported.contains(key))
        return;
    if (m_networkIssue && seen.reported.contains(key) && (!exhausted || seen.exhausted.contains(key)))
        return;
    seen.reported.insert(key);
    if (exhausted)
        seen.exhausted.insert(key);
    Json extra { { "launch_id", launch.toStdString() }, { "retry_in_process", std::max(0, checkRunCount() - 1) },
        { "issue_class", issueClass.toStdString() } };
    if (m_networkIssue) {
        extra["auto_retries"] = m_autoRetryCount;
        extra["auto_retries_exhausted"] = exhausted;
    }
    reportStartupIssue(deadline ? QStringLiteral("startup_environment_ui_timeout") : QStringLiteral("startup_environment_failure"),
        deadline ? QStringLiteral("Startup environment checks exceeded the UI deadline")
                 : QStringLiteral("Startup environment checks failed"),
        error, std::move(extra));
}

void AuthGate::scheduleAutoRetry()
{
    m_autoRetryTimer.cancel();
    // While the window is hidden the re-checks back off: 20, 40, 80, 160, then 300 s.
    Duration delay = autoRetryDelay;
    if (m_deps.uiHidden && m_deps.uiHidden()) {
        for (int i = 0; i < m_autoRetryCount && delay < std::chrono::seconds(300); ++i)
            delay *= 2;
        delay = std::min<Duration>(delay, std::chrono::seconds(300));
    }
    const std::shared_ptr<bool> alive = m_alive;
    m_autoRetryTimer = m_deps.clock->singleShot(delay, this, [this, alive] {
        if (*alive)
            autoRecheck(true, QString());
    });
}

void AuthGate::autoRecheck(bool timerDriven, const QString& trigger)
{
    if (m_checking || !m_environmentError)
        return;
    if (m_issueActionRunning) {
        scheduleAutoRetry();
        return;
    }
    QString detail;
    if (timerDriven)
        detail = QStringLiteral("attempt=") + QString::number(++m_autoRetryCount);
    else
        detail = QStringLiteral("signal_retry after=") + QString::number(m_autoRetryCount);
    if (!trigger.isEmpty())
        detail += QStringLiteral(" trigger=") + trigger;
    mark(QStringLiteral("auth_gate.environment.auto_retry"), detail);
    m_heldIssue = issueFromState();
    m_heldIssueGeneration = m_checkGeneration + 1;
    recheck(true);
}

void AuthGate::onRetrySignal(const QString& signal)
{
    const bool network = signal == QLatin1String("network_changed");
    if (m_checking && m_signalsLive && network) {
        m_networkChangedDuringCheck = true;
        return;
    }
    if (!m_signalsLive || m_checking || !m_networkIssue || m_issueActionRunning)
        return;
    if (!network && m_autoRetryCount >= autoRetryCap)
        return;
    if (!m_signalCooldown.isActive()) {
        m_autoRetryTimer.cancel();
        autoRecheck(false, signal);
        return;
    }
    // A pending network change is never replaced.
    if (m_pendingSignal != QLatin1String("network_changed"))
        m_pendingSignal = signal;
}

QCoro::Task<void> AuthGate::awaitDeviceIdentity(qint64 environment)
{
    const std::shared_ptr<bool> alive = m_alive;
    const auto holds = [this, alive, environment] {
        return *alive && m_environmentGeneration == environment && !m_checking && !m_issueActionRunning && m_environmentError
            && m_deviceIdentityUnavailable;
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
        const int count = m_deviceIdentityReadyCount++;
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
    m_signalsLive = false;
    m_networkChangedDuringCheck = false;
    m_signalCooldown.cancel();
    m_pendingSignal.clear();
    m_connectivityPoll.cancel();
    m_lastConnectivity.reset();
}

std::optional<QString> AuthGate::readConnectivity() const
{
    try {
        QStringList kinds = m_deps.connectivityKinds();
        kinds.sort();
        return kinds.join(QLatin1Char(','));
    } catch (...) {
        return std::nullopt; // the platform cannot tell now: no change is seen
    }
}

void AuthGate::watchConnectivity()
{
    if (!m_deps.connectivityKinds || m_connectivityPoll.isActive())
        return;
    // The first reading only primes; every later one that differs is a network change.
    m_lastConnectivity = readConnectivity();
    const std::shared_ptr<bool> alive = m_alive;
    m_connectivityPoll = m_deps.clock->periodic(connectivityPoll, this, [this, alive] {
        if (!*alive || !m_signalsLive)
            return;
        const std::optional<QString> now = readConnectivity();
        if (!now)
            return;
        if (!m_lastConnectivity) {
            m_lastConnectivity = now;
            return;
        }
        if (*now == *m_lastConnectivity)
            return;
        m_lastConnectivity = now;
        onRetrySignal(QStringLiteral("network_changed"));
    });
}

void AuthGate::retry()
{
    if (m_actionsBlocked) {
        m_retryRequested = true;
        return;
    }
    if (m_checking || m_issueActionRunning || !m_retryAllowed || !m_environmentError)
        return;
    recheck();
}

QCoro::Task<void> AuthGate::waiveDeviceIdentity()
{
    if (m_checking || m_issueActionRunning || !m_environmentError || !m_deviceIdentityUnavailable || !m_waiverOffered
        || !m_deps.waiveDeviceIdentity)
        co_return;
    const std::shared_ptr<bool> alive = m_alive;
    m_issueActionRunning = true;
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
    m_issueActionRunning = false;
    rebuild();
    recheck();
}

bool AuthGate::resetOffered() const
{
    return m_environmentError && (m_retryAllowed || m_localIdentityIssue) && !m_deviceIdentityUnavailable && !m_networkIssue
        && !m_environmentSlow && m_deps.resetStartupSignIn;
}

QCoro::Task<LocalIdentityResetOutcome> AuthGate::resetLocalIdentity()
{
    if (m_checking || m_issueActionRunning || m_sessionTeardown || !resetOffered())
        co_return LocalIdentityResetOutcome::failed;
    const std::shared_ptr<bool> alive = m_alive;
    m_issueActionRunning = true;
    rebuild();
    m_sessionTeardown = true;
    m_deps.sessions->invalidate();
    m_deps.neighbours->resetRuleSubscriptionsForAirport();
    // Giving a pending sign-out up needs a second confirmation after the warning.
    const bool acceptLostLogout = m_logoutRevocationPending;
    const auto result = std::make_shared<StartupSignInResetResult>(StartupSignInResetResult::notNeeded);
    LocalIdentityResetOutcome outcome = LocalIdentityResetOutcome::failed;
    try {
        auto teardown = teardownTransaction([this, acceptLostLogout, result] { return awaitSignInReset(acceptLostLogout, result); });
        const TeardownResult r = co_await std::move(teardown);
        if (!*alive)
            co_return LocalIdentityResetOutcome::failed;
        if (r.error || r.stillConnected) {
            mark(QStringLiteral("auth_gate.environment.identity_reset_failed"), QStringLiteral("tunnel_not_stopped"));
        } else {
            const bool partial = *result == StartupSignInResetResult::partial;
            outcome = *result == StartupSignInResetResult::notNeeded ? LocalIdentityResetOutcome::notNeeded
                : partial                                            ? LocalIdentityResetOutcome::partlyReset
                                                                     : LocalIdentityResetOutcome::reset;
            m_logoutRevocationPending = false;
            mark(QStringLiteral("auth_gate.environment.identity_reset"), partial ? QStringLiteral("partial") : QStringLiteral("complete"));
        }
    } catch (const PendingLogoutRevocationException&) {
        if (!*alive)
            co_return LocalIdentityResetOutcome::failed;
        m_logoutRevocationPending = true;
        mark(QStringLiteral("auth_gate.environment.identity_reset_failed"), QStringLiteral("logout_revocation_pending"));
        outcome = LocalIdentityResetOutcome::logoutPending;
    } catch (...) {
        if (!*alive)
            co_return LocalIdentityResetOutcome::failed;
        mark(QStringLiteral("auth_gate.environment.identity_reset_failed"), exceptionTypeName(std::current_exception()));
    }
    m_sessionTeardown = false;
    m_issueActionRunning = false;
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
    if (m_checking || m_issueActionRunning)
        return;
    m_autoRetryTimer.cancel();
    m_checking = true;
    m_environmentError.reset();
    m_environmentSlow = m_retryAllowed = m_localIdentityIssue = m_networkIssue = m_deviceIdentityUnavailable = false;
    if (quiet) {
        // The held issue stays on screen with its actions blocked; it is shown again once the
        // run has its number.
        m_actionsBlocked = true;
        spawn(checkAuth(), QStringLiteral("auth gate quiet re-check"));
        rebuild();
        return;
    }
    m_heldIssue.reset();
    rebuild();
    spawn(checkAuth(), QStringLiteral("auth gate re-check"));
}

QCoro::Task<void> AuthGate::reloadAndRecheck()
{
    if (m_sessionTeardown)
        co_return;
    cancelBackgroundVerification();
    revokePermit();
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
    m_environmentError.reset();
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
    const CurrentTest current = [this, alive, sessions, g] { return *alive && !m_sessionTeardown && sessions->generation() == g; };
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
        m_rejectionTeardownPending = false;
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
        return *alive && m_signedIn && !m_sessionTeardown && m_checkGeneration == check && sessions->generation() == g;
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
    m_verificationDeferred = false;
    if (outcome == Verification::rejected) {
        revokePermit();
        consolePrint(QStringLiteral("[AuthGate] Background verification rejected token → returning to auth screen"));
        m_signedIn = false;
        rebuild();
        co_return;
    }
    if (m_rejectionTeardownPending) {
        revokePermit();
        consolePrint(QStringLiteral(
            "[AuthGate] Rejected session retained only so the user can retry teardown; skipping device registration and auto-connect"));
        co_return;
    }
    if (!m_signedIn || m_sessionTeardown)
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
        revokePermit();
    }
}

// --- deferred verification ------------------------------------------------------------------

void AuthGate::startDeferredVerification()
{
    cancelBackgroundVerification();
    m_verificationDeferred = true;
    m_deferredSessionGeneration = m_deps.sessions->generation();
    m_backgroundAttempt = 1;
    const qint64 b = m_backgroundGeneration;
    const std::shared_ptr<bool> alive = m_alive;
    // Any user-information read of this session counts as its acceptance.
    m_acceptedListener = connect(m_deps.validation, &SessionValidation::sessionAccepted, this, [this, alive, b](qint64 generation) {
        if (*alive && b == m_backgroundGeneration && m_deferredSessionGeneration == generation)
            m_userInfoConfirmed = true;
    });
    scheduleBackgroundRetry();
}

void AuthGate::scheduleBackgroundRetry()
{
    m_backgroundRetryTimer.cancel();
    static constexpr int delays[] = { 30, 60, 120, 300, 600 };
    const int a = std::max(1, m_backgroundAttempt);
    const int seconds = delays[std::min(a, 5) - 1];
    mark(QStringLiteral("auth.session.background_retry.scheduled"), QStringLiteral("attempt=%1 delay=%2s").arg(a).arg(seconds));
    const qint64 b = m_backgroundGeneration;
    const std::shared_ptr<bool> alive = m_alive;
    m_backgroundRetryTimer = m_deps.clock->singleShot(std::chrono::seconds(seconds), this, [this, alive, b] {
        if (*alive && b == m_backgroundGeneration)
            spawn(runBackgroundRetryAttempt(b), QStringLiteral("deferred session verification"));
    });
}

QCoro::Task<void> AuthGate::runBackgroundRetryAttempt(qint64 b)
{
    if (!m_deferredSessionGeneration || m_backgroundRetryRunning)
        co_return;
    const std::shared_ptr<bool> alive = m_alive;
    const qint64 s = *m_deferredSessionGeneration;
    AuthSessionAccess* sessions = m_deps.sessions;
    const CurrentTest current = [this, alive, b, s, sessions] {
        return *alive && b == m_backgroundGeneration && m_signedIn && !m_sessionTeardown && sessions->generation() == s;
    };
    if (!current()) {
        cancelBackgroundVerification();
        revokePermit();
        co_return;
    }
    m_backgroundRetryRunning = true;
    const int a = m_backgroundAttempt;
    auto verify = verifySavedSession(true, current, false);
    Verification outcome = co_await std::move(verify);
    if (!*alive || b != m_backgroundGeneration)
        co_return;
    m_backgroundRetryRunning = false;
    const QString detail = QStringLiteral("attempt=") + QString::number(a);
    if (outcome == Verification::unverified && m_userInfoConfirmed)
        outcome = Verification::accepted;
    switch (outcome) {
    case Verification::superseded:
        mark(QStringLiteral("auth.session.background_retry.superseded"), detail);
        cancelBackgroundVerification();
        revokePermit();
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
        const bool allowed = m_autoConnectWindowOpen;
        mark(QStringLiteral("auth.session.background_retry.accepted"),
            detail + QStringLiteral(" auto_connect=") + (allowed ? QStringLiteral("allowed") : QStringLiteral("withheld")));
        cancelBackgroundVerification();
        auto apply = applyVerificationOutcome(outcome, allowed);
        co_await std::move(apply);
        co_return;
    }
    case Verification::unverified:
        mark(QStringLiteral("auth.session.background_retry.inconclusive"), detail);
        m_backgroundAttempt = a + 1;
        scheduleBackgroundRetry();
        co_return;
    }
}

void AuthGate::cancelBackgroundVerification()
{
    ++m_backgroundGeneration;
    m_backgroundRetryTimer.cancel();
    disconnect(m_acceptedListener);
    m_deferredSessionGeneration.reset();
    m_backgroundRetryRunning = false;
    m_userInfoConfirmed = false;
    m_backgroundAttempt = 0;
}

void AuthGate::openAutoConnectWindow()
{
    m_autoConnectWindowTimer.cancel();
    m_autoConnectWindowOpen = true;
    const std::shared_ptr<bool> alive = m_alive;
    m_autoConnectWindowTimer = m_deps.clock->singleShot(autoConnectWindow, this, [this, alive] {
        if (!*alive)
            return;
        m_autoConnectWindowOpen = false;
        if (m_deferredSessionGeneration)
            revokePermit();
    });
}

void AuthGate::closeAutoConnectWindow()
{
    m_autoConnectWindowTimer.cancel();
    m_autoConnectWindowOpen = false;
}

void AuthGate::issuePermit()
{
    Permits& p = permits();
    p.current = ++p.counter;
    p.revoked.reset();
    m_autoConnectPermit = p.current;
}

void AuthGate::revokePermit()
{
    Permits& p = permits();
    if (m_autoConnectPermit && p.current == m_autoConnectPermit) {
        p.revoked = p.current;
        p.current.reset();
    }
    m_autoConnectPermit.reset();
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
    const std::shared_ptr<bool> alive = m_alive;
    try {
        std::optional<QString> id;
        if (const std::optional<Json> user = m_deps.sessions->userInfo())
            id = accountIdOf(*user);
        if (!id)
            id = m_deps.sessions->userId();
        QString airport = m_deps.airportId().trimmed();
        if (airport.isEmpty())
            airport = QStringLiteral("AIRPORT_3B71E9D04A62");
        if (!id) {
            consolePrint(QStringLiteral("[AuthGate] Bundle runtime scope unavailable: authenticated account or airport is missing"));
            co_return;
        }
        // The account hash: SHA-256 over the fixed label, a NUL byte and the identifier.
        const QByteArray material = QByteArrayLiteral("velmora.account_hash.v1:") + QByteArray(1, '\0') + id->toUtf8();
        const QString hash = Crypto::hex(Crypto::sha256(material));
        auto bind = m_deps.services->bindBundleScope(airport, hash);
        co_await std::move(bind);
        if (!*alive)
            co_return;
    } catch (...) {
        consolePrint(QStringLiteral("[AuthGate] Failed to initialize authenticated bundle runtime (non-fatal): ")
            + textOf(std::current_exception()));
    }
}

QCoro::Task<void> AuthGate::recoverEgressAtStartup()
{
    try {
        auto recover = m_deps.services->recoverEgress();
        if (!co_await std::move(recover))
            consolePrint(
                QStringLiteral("[AuthGate] Desktop transactional egress recovery is blocked; connection actions remain fail-closed"));
    } catch (...) {
        consolePrint(QStringLiteral("[AuthGate] Desktop transactional egress recovery failed closed: ") + textOf(std::current_exception()));
    }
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
    const std::optional<qint64> permit = m_autoConnectPermit;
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
    if (m_deviceLimitDialogOpen)
        return;
    m_deviceLimitDialogOpen = true;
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
        m_deviceLimitDialogOpen = false;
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
    m_deviceLimitDialogOpen = false;
    if (!confirmed || !m_prompts)
        co_return;
    const Future<void> page = m_prompts->openDeviceManagement();
    co_await page;
}

QCoro::Task<void> AuthGate::handleLoginLink(QString link, bool external)
{
    if (m_sessionTeardown)
        co_return;
    if (m_loginLinkBusy) {
        if (m_prompts)
            m_prompts->toast(AuthGatePrompts::Toast::info, QString::fromUtf8("已有登录确认正在处理中，请先处理当前弹窗"));
        co_return;
    }
    if (link == m_lastLoginLink || link.size() > LoginLink::kMaxLength || !LoginLink::isLoginLink(QUrl(link, QUrl::StrictMode)))
        co_return;
    if (!m_prompts || !m_deps.quickLogin)
        co_return;
    const std::shared_ptr<bool> alive = m_alive;
    m_loginLinkBusy = true;
    std::optional<QString> failure;
    try {
        auto running = runLoginLink(link, external);
        co_await std::move(running);
    } catch (const QrLoginError& e) {
        failure = e.message();
    } catch (...) {
        failure = QString::fromUtf8("登录失败：") + textOf(std::current_exception());
    }
    if (!*alive)
        co_return;
    m_loginLinkBusy = false;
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
            m_prompts->toast(AuthGatePrompts::Toast::info, QString::fromUtf8("当前已登录，请先退出当前账号后再使用扫码登录"));
            co_return;
        }
        const Future<bool> asked = m_prompts->confirmTokenLogin();
        const bool confirmed = co_await asked;
        if (!*alive || !confirmed || m_sessionTeardown)
            co_return;
        auto login = handler->consumeTokenLogin(link);
        const QString email = co_await std::move(login);
        if (!*alive || m_sessionTeardown)
            co_return;
        m_lastLoginLink = link;
        auto completion = onLoggedIn();
        co_await std::move(completion);
        if (!*alive || !m_prompts)
            co_return;
        const QString account = email.trimmed();
        m_prompts->toast(
            AuthGatePrompts::Toast::success, account.isEmpty() ? QString::fromUtf8("登录成功") : QString::fromUtf8("登录成功：") + account);
        co_return;
    }
    if (!m_signedIn) {
        m_prompts->toast(AuthGatePrompts::Toast::info, QString::fromUtf8("请先登录手机端账号后再确认桌面登录"));
        co_return;
    }
    const QString airport = m_deps.airportId ? m_deps.airportId().trimmed() : QString();
    if (airport.isEmpty())
        throw QrLoginError(QString::fromUtf8("当前机场未配置，无法确认桌面端登录"));
    const Future<bool> asked = m_prompts->confirmDesktopLogin(external, parsed);
    const bool confirmed = co_await asked;
    if (!*alive || !confirmed || m_sessionTeardown)
        co_return;
    auto confirm = handler->confirmDesktopLink(link, airport);
    co_await std::move(confirm);
    if (!*alive || m_sessionTeardown)
        co_return;
    m_lastLoginLink = link;
    if (m_prompts)
        m_prompts->toast(AuthGatePrompts::Toast::success, QString::fromUtf8("桌面端登录已确认"));
}

QCoro::Task<void> AuthGate::onLoggedIn()
{
    if (m_sessionTeardown) {
        consolePrint(QStringLiteral("[AuthGate] Ignoring login completion during logout"));
        co_return;
    }
    const std::shared_ptr<bool> alive = m_alive;
    cancelBackgroundVerification();
    closeAutoConnectWindow();
    m_verificationDeferred = false;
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
    if (!*alive || m_sessionTeardown)
        co_return;
    m_signedIn = true;
    m_checking = false;
    m_environmentError.reset();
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

QCoro::Task<AuthGate::TeardownResult> AuthGate::teardownTransaction(TeardownAction action)
{
    // The scope stays open until the account is cleared, so no connect started before it
    // brings the tunnel back up meanwhile; services outlive the gate.
    AuthGateServices* services = m_deps.services;
    services->beginConnectionTeardown();
    try {
        auto running = teardownInScope(std::move(action));
        TeardownResult result = co_await std::move(running);
        services->endConnectionTeardown();
        co_return result;
    } catch (...) {
        services->endConnectionTeardown();
        throw;
    }
}

QCoro::Task<AuthGate::TeardownResult> AuthGate::teardownInScope(TeardownAction action)
{
    const std::shared_ptr<bool> alive = m_alive;
    TeardownResult result;
    Clock& clock = *m_deps.clock;
    try {
        const Future<void> stop = withTimeout(toFuture(m_deps.services->disconnectTunnel()), teardownStepLimit, clock);
        co_await stop;
        if (!*alive)
            co_return TeardownResult { QStringLiteral("gate gone"), true };
        const Future<bool> check = withTimeout(toFuture(m_deps.services->tunnelConnected()), teardownStepLimit, clock);
        result.stillConnected = co_await check;
        if (!*alive)
            co_return TeardownResult { QStringLiteral("gate gone"), true };
    } catch (...) {
        result.error = textOf(std::current_exception());
        result.stillConnected = true;
    }
    if (!result.error && !result.stillConnected) {
        auto clear = action();
        co_await std::move(clear);
        if (!*alive)
            co_return TeardownResult { QStringLiteral("gate gone"), true };
    }
    co_return result;
}

QCoro::Task<void> AuthGate::clearSessionState(QString reason)
{
    const std::shared_ptr<bool> alive = m_alive;
    try {
        auto sessions = m_deps.services->closeConnectionSessions(reason);
        co_await std::move(sessions);
        if (!*alive)
            co_return;
    } catch (...) {
        consolePrint(
            QStringLiteral("[AuthGate] Connection telemetry cleanup failed: ") + redactSensitive(textOf(std::current_exception())));
    }
    // The chat cache's failure ends the clearing: the account must not seem cleared.
    auto chat = m_deps.neighbours->clearChatCache();
    co_await std::move(chat);
    if (!*alive)
        co_return;
    try {
        auto bundles = m_deps.services->resetBundleState();
        co_await std::move(bundles);
        if (!*alive)
            co_return;
    } catch (...) {
        consolePrint(QStringLiteral("[AuthGate] Failed to stop bundle runtime fetcher on logout: ") + textOf(std::current_exception()));
    }
    try {
        auto device = m_deps.services->resetDeviceForLogout();
        co_await std::move(device);
        if (!*alive)
            co_return;
    } catch (...) {
        consolePrint(QStringLiteral("[AuthGate] Device unregister failed during logout: ") + textOf(std::current_exception()));
    }
    try {
        auto server = m_deps.serverLogout();
        co_await std::move(server);
        if (!*alive)
            co_return;
    } catch (...) {
        consolePrint(QStringLiteral("[AuthGate] Server logout failed; local session was cleared: ") + textOf(std::current_exception()));
    }
    try {
        auto stored = m_deps.clearStoredAuth();
        co_await std::move(stored);
        if (!*alive)
            co_return;
    } catch (...) {
        consolePrint(QStringLiteral("[AuthGate] Local auth fallback clear failed: ") + textOf(std::current_exception()));
    }
    auto caches = clearAccountCaches(QStringLiteral("[AuthGate] Account cache clear failed on logout: "), true);
    co_await std::move(caches);
    if (!*alive)
        co_return;
}

QCoro::Task<void> AuthGate::logout()
{
    if (m_sessionTeardown)
        co_return;
    const std::shared_ptr<bool> alive = m_alive;
    m_sessionTeardown = true;
    if (m_deps.recordUserAction)
        m_deps.recordUserAction(QStringLiteral("logout"));
    cancelBackgroundVerification();
    closeAutoConnectWindow();
    revokePermit();
    const bool wasDeferred = m_verificationDeferred;
    m_checking = true;
    rebuild();
    m_deps.sessions->invalidate();
    m_deps.neighbours->resetRuleSubscriptionsForAirport();
    std::optional<QString> failure;
    try {
        auto teardown = teardownTransaction([this] { return clearSessionState(QStringLiteral("auth_logout")); });
        const TeardownResult r = co_await std::move(teardown);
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
        m_logoutError = *failure;
    } else {
        m_verificationDeferred = false;
        m_signedIn = false;
    }
    m_sessionTeardown = false;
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
    if (m_sessionTeardown) {
        mark(QStringLiteral("auth.session.teardown.skipped"), QStringLiteral("server rejection"));
        co_return std::nullopt;
    }
    const std::shared_ptr<bool> alive = m_alive;
    m_sessionTeardown = true;
    mark(QStringLiteral("auth.session.teardown.start"), QStringLiteral("server rejection"));
    m_deps.sessions->invalidate();
    m_deps.neighbours->resetRuleSubscriptionsForAirport();
    TeardownResult r;
    try {
        auto teardown = teardownTransaction([this] { return clearSessionState(QStringLiteral("auth_rejected")); });
        r = co_await std::move(teardown);
    } catch (...) {
        if (!*alive)
            co_return false;
        m_sessionTeardown = false;
        mark(QStringLiteral("auth.session.teardown.failed"));
        m_rejectionTeardownPending = true;
        consolePrint(QStringLiteral("[AuthGate] Rejected-session revocation failed (server rejection): ")
            + redactSensitive(textOf(std::current_exception())));
        co_return false;
    }
    if (!*alive)
        co_return false;
    m_sessionTeardown = false;
    if (!r.error && !r.stillConnected) {
        m_rejectionTeardownPending = false;
        mark(QStringLiteral("auth.session.teardown.ready"));
        co_return true;
    }
    mark(QStringLiteral("auth.session.teardown.pending"));
    m_rejectionTeardownPending = true;
    consolePrint(QStringLiteral("[AuthGate] Rejected-session teardown incomplete (server rejection): error=")
        + redactSensitive(r.error.value_or(QStringLiteral("none"))) + QStringLiteral(", stillConnected=")
        + (r.stillConnected ? QStringLiteral("true") : QStringLiteral("false")));
    co_return false;
}
