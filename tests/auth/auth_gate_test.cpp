#include "app/log/secure_logger.h"
#include "app/startup/startup_tracer.h"
#include "tests/auth/auth_gate_rig.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class AuthGateTest : public VirtualTimeTest, public AuthGateRig {
protected:
    AuthGateTest()
        : AuthGateRig(clock())
    {
    }

    // A signed-in session past its 72 h of offline trust while the service is unreachable:
    // the start keeps it unverified and defers the verification.
    void untrustedSessionWhileUnreachable()
    {
        token = QStringLiteral("st_live");
        lastValidatedAgo(72h + 1ms);
        probe = Probe::unreachable;
        sessions.user = Json { { "id", "user-7" } };
    }
};

TEST_F(AuthGateTest, WithoutASessionTheGateGoesFromLoadingToSignIn)
{
    startGate();
    EXPECT_EQ(views.first(), View::loading);
    EXPECT_EQ(gate->view(), View::signIn);
    EXPECT_EQ(probes, 0);
    EXPECT_EQ(completions, QStringList { QStringLiteral("startup.unauthenticated") });
    EXPECT_TRUE(marked(QStringLiteral("auth.session.absent")));
    EXPECT_FALSE(gate->autoConnectPermit().has_value());
    EXPECT_TRUE(services.calls.isEmpty());
}

TEST_F(AuthGateTest, AVerifiedSessionShowsTheShellAndStartsEveryFollowUp)
{
    token = QStringLiteral("st_live");
    startGate();
    EXPECT_EQ(gate->view(), View::shell);
    EXPECT_EQ(completions, QStringList { QStringLiteral("startup.authenticated") });
    EXPECT_TRUE(marked(QStringLiteral("auth.session.verify.done | valid")));
    EXPECT_EQ(sessions.userId(), QStringLiteral("user-7"));
    EXPECT_TRUE(gate->autoConnectPermitValid(gate->autoConnectPermit()));
    // The bundle runtime learns the account, its fetcher is bound to it, resumes its cursor and
    // starts; then the egress recovery, the registration and the auto-connect.
    EXPECT_EQ(services.calls,
        (QStringList { QStringLiteral("bundle_identity"), QStringLiteral("bundle_scope:AIRPORT_3B71E9D04A62"),
            QStringLiteral("bundle_cursor"), QStringLiteral("bundle_key"), QStringLiteral("bundle_start"),
            QStringLiteral("egress_recovery"), QStringLiteral("register:uuid-7"), QStringLiteral("auto_connect") }));
    // Without a cached user the registration read the user information for its identifier.
    // The acceptance is recorded for the offline trust of the next start.
    EXPECT_EQ(prefs->getInt(QStringLiteral("auth_last_validated_at")), vclock().wallNowMs());
}

TEST_F(AuthGateTest, ASessionTrustedOfflineIsShownAtOnceAndVerifiedInTheBackground)
{
    token = QStringLiteral("st_live");
    lastValidatedAgo(71h);
    probe = Probe::hang;
    sessions.user = Json { { "id", "user-7" } };
    startGate();
    // Shown before any answer; registration and auto-connect wait for the verification.
    EXPECT_EQ(gate->view(), View::shell);
    EXPECT_TRUE(marked(QStringLiteral("auth.session.verify.optimistic")));
    EXPECT_FALSE(services.calls.contains(QStringLiteral("register:user-7")));
    // The first request times out after 5 s; the trust is still valid, so there is no retry.
    settle(5s);
    EXPECT_EQ(probes, 1);
    EXPECT_TRUE(marked(QStringLiteral("auth.session.request.timeout")));
    EXPECT_TRUE(marked(QStringLiteral("auth.session.offline_trust.accepted")));
    EXPECT_TRUE(services.calls.contains(QStringLiteral("register:user-7")));
    EXPECT_TRUE(services.calls.contains(QStringLiteral("auto_connect")));
    EXPECT_EQ(gate->view(), View::shell);
}

TEST_F(AuthGateTest, OfflineTrustEndsAfterSeventyTwoHoursToTheMillisecond)
{
    struct Row {
        Duration age;
        SessionValidation::TrustState state;
    };
    const Row rows[] = {
        { 72h, SessionValidation::TrustState::valid },
        { 72h + 1ms, SessionValidation::TrustState::expired },
        { -1ms, SessionValidation::TrustState::expired },
    };
    for (const Row& row : rows) {
        lastValidatedAgo(row.age);
        Future<SessionValidation::OfflineTrust> read = toFuture(validation->readOfflineTrust());
        settle();
        ASSERT_TRUE(read.isReady());
        EXPECT_EQ(read.result().state, row.state) << row.age.count();
    }
    prefs->seed(QStringLiteral("auth_last_validated_at"), PreferenceValue(QStringLiteral("not a number")));
    Future<SessionValidation::OfflineTrust> broken = toFuture(validation->readOfflineTrust());
    settle();
    EXPECT_EQ(broken.result().state, SessionValidation::TrustState::unreadable);
}

// Trusting a session offline is no acceptance by the service: the 72 h count from the last
// acceptance however often the client restarts offline in between.
TEST_F(AuthGateTest, OfflineTrustCountsFromTheLastAcceptanceAcrossOfflineRestarts)
{
    token = QStringLiteral("st_live");
    sessions.user = Json { { "id", "user-7" } };
    probe = Probe::unreachable;
    lastValidatedAgo(71h);
    const std::optional<qint64> acceptedAt = prefs->getInt(QStringLiteral("auth_last_validated_at"));
    startGate();
    settle(5s);
    ASSERT_TRUE(marked(QStringLiteral("auth.session.offline_trust.accepted")));
    EXPECT_EQ(prefs->getInt(QStringLiteral("auth_last_validated_at")), acceptedAt);

    // Restarted, still offline, 2 h later: 73 h since the acceptance, so the trust has ended.
    gate.reset();
    settle(2h);
    marks.clear();
    startGate();
    EXPECT_FALSE(marked(QStringLiteral("auth.session.verify.optimistic")));
    EXPECT_TRUE(marked(QStringLiteral("auth.session.offline_trust.expired | 73h")));
    EXPECT_TRUE(marked(QStringLiteral("auth.session.verify.done | unverified")));
    EXPECT_EQ(prefs->getInt(QStringLiteral("auth_last_validated_at")), acceptedAt);
}

TEST_F(AuthGateTest, AnUnreachableServiceWithoutTrustKeepsTheSessionUnverifiedAndDefersTheVerification)
{
    untrustedSessionWhileUnreachable();
    startGate();
    EXPECT_EQ(gate->view(), View::shell);
    EXPECT_EQ(probes, 2); // the first request and its one retry
    EXPECT_TRUE(marked(QStringLiteral("auth.session.offline_trust.expired | 72h")));
    EXPECT_TRUE(marked(QStringLiteral("auth.session.offline_trust.expired_optimistic")));
    EXPECT_TRUE(marked(QStringLiteral("auth.session.verify.done | unverified")));
    EXPECT_TRUE(marked(QStringLiteral("auth.session.background_retry.scheduled | attempt=1 delay=30s")));
    EXPECT_FALSE(services.calls.contains(QStringLiteral("register:user-7")));

    // The deferred attempt after 30 s stays inconclusive, the next comes 60 s later.
    settle(30s);
    EXPECT_EQ(probes, 3);
    EXPECT_TRUE(marked(QStringLiteral("auth.session.background_retry.scheduled | attempt=2 delay=60s")));
    // The service is back: the late acceptance inside the 180 s window may auto-connect.
    probe = Probe::accept;
    settle(60s);
    EXPECT_TRUE(marked(QStringLiteral("auth.session.background_retry.accepted | attempt=2 auto_connect=allowed")));
    EXPECT_TRUE(services.calls.contains(QStringLiteral("register:user-7")));
    EXPECT_TRUE(services.calls.contains(QStringLiteral("auto_connect")));
}

TEST_F(AuthGateTest, ALateAcceptanceAfterAConnectByHandOrWhileNotResumedWithholdsTheAutoConnect)
{
    struct Row {
        const char* name;
        bool connectByHand;
        bool resumedAtAcceptance;
    };
    const Row rows[] = {
        { "the user connected and disconnected during the deferral", true, true },
        { "the application is not resumed", false, false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        gate.reset();
        prerequisites = Completer<void>();
        security = Completer<AuthGate::SecurityInitResult>();
        services.calls.clear();
        marks.clear();
        resumed = true;
        untrustedSessionWhileUnreachable();
        startGate();
        ASSERT_TRUE(marked(QStringLiteral("auth.session.background_retry.scheduled | attempt=1 delay=30s")));
        resumed = row.resumedAtAcceptance;
        probe = Probe::accept;
        if (row.connectByHand) {
            // The connect itself asks for the attempt that accepts the session.
            settle(10s);
            tunnel(true);
            settle(5s);
            tunnel(false);
        } else {
            settle(30s);
        }
        EXPECT_TRUE(marked(QStringLiteral("auth.session.background_retry.accepted | attempt=1 auto_connect=withheld")));
        EXPECT_TRUE(services.calls.contains(QStringLiteral("register:user-7")));
        EXPECT_FALSE(services.calls.contains(QStringLiteral("auto_connect")));
        EXPECT_FALSE(gate->autoConnectPermit().has_value());
    }
}

TEST_F(AuthGateTest, ATunnelConnectingDuringADeferralRunsAnAttemptAtOnceAndQueuesOneWhileAnAttemptRuns)
{
    untrustedSessionWhileUnreachable();
    startGate();
    ASSERT_TRUE(marked(QStringLiteral("auth.session.background_retry.scheduled | attempt=1 delay=30s")));
    const int before = probes;

    settle(10s);
    probe = Probe::hang;
    tunnel(true);
    EXPECT_EQ(probes, before + 1); // at once, not at 30 s
    EXPECT_EQ(freshProbes, 1);
    // Reconnected while that attempt runs: one attempt is queued, no second request starts.
    tunnel(false);
    tunnel(true);
    tunnel(true);
    EXPECT_EQ(probes, before + 1);

    // The running attempt times out after 12 s; the queued one runs at once, without a timer.
    probe = Probe::accept;
    settle(13s);
    EXPECT_TRUE(marked(QStringLiteral("auth.session.background_retry.inconclusive | attempt=1")));
    EXPECT_FALSE(marked(QStringLiteral("auth.session.background_retry.scheduled | attempt=2 delay=60s")));
    EXPECT_EQ(probes, before + 2);
    EXPECT_TRUE(marked(QStringLiteral("auth.session.background_retry.accepted | attempt=2 auto_connect=withheld")));

    // The deferral has ended: its watcher's late callbacks ask for nothing.
    const QStringList marksAtEnd = marks;
    tunnel(false);
    tunnel(true);
    settle(600s);
    EXPECT_EQ(probes, before + 2);
    EXPECT_EQ(marks, marksAtEnd);
}

TEST_F(AuthGateTest, ATunnelAlreadyUpWhenTheDeferralStartsAsksForAnAttemptAtOnce)
{
    untrustedSessionWhileUnreachable();
    tunnelUp = true;
    startGate();
    EXPECT_EQ(probes, 3); // the start-up request, its retry, and the attempt the tunnel asked for
    EXPECT_EQ(freshProbes, 1);
    EXPECT_TRUE(marked(QStringLiteral("auth.session.background_retry.inconclusive | attempt=1")));
    EXPECT_TRUE(marked(QStringLiteral("auth.session.background_retry.scheduled | attempt=2 delay=60s")));
    // Still up, no change: nothing more is asked for.
    tunnel(true);
    EXPECT_EQ(probes, 3);
}

TEST_F(AuthGateTest, AnAttemptDueInTheBackgroundOnlyReArmsItsTimer)
{
    untrustedSessionWhileUnreachable();
    startGate();
    ASSERT_TRUE(marked(QStringLiteral("auth.session.background_retry.scheduled | attempt=1 delay=30s")));
    const int before = probes;
    const QString deferred = QStringLiteral("auth.session.background_retry.scheduled | attempt=1 delay=30s deferred=background");

    backgrounded = true;
    settle(30s);
    EXPECT_EQ(probes, before);
    EXPECT_EQ(marks.count(deferred), 1);
    EXPECT_FALSE(marked(QStringLiteral("auth.session.background_retry.inconclusive | attempt=1")));
    // A connect while the timer is armed asks for nothing either.
    tunnel(true);
    EXPECT_EQ(probes, before);
    EXPECT_EQ(marks.count(deferred), 1);
    settle(30s);
    EXPECT_EQ(probes, before);
    EXPECT_EQ(marks.count(deferred), 2);

    // Back in the foreground, the re-armed timer runs the attempt.
    backgrounded = false;
    probe = Probe::accept;
    settle(30s);
    EXPECT_EQ(probes, before + 1);
    EXPECT_TRUE(marked(QStringLiteral("auth.session.background_retry.accepted | attempt=1 auto_connect=withheld")));
}

TEST_F(AuthGateTest, TheRetryBudgetIsWhatIsLeftOfFourteenSeconds)
{
    EXPECT_EQ(AuthGate::verificationBudget(0s), Duration(12s));
    EXPECT_EQ(AuthGate::verificationBudget(3s), Duration(11s));
    EXPECT_EQ(AuthGate::verificationBudget(13s), Duration(1s));
    EXPECT_FALSE(AuthGate::verificationBudget(13s + 1ms).has_value());
}

TEST_F(AuthGateTest, ARejectedSessionIsTornDownTunnelFirstAndTheSignInScreenShown)
{
    token = QStringLiteral("st_dead");
    probe = Probe::reject;
    startGate();
    EXPECT_EQ(gate->view(), View::signIn);
    EXPECT_TRUE(marked(QStringLiteral("auth.session.verify.done | invalid")));
    EXPECT_EQ(services.calls.mid(0, 3),
        (QStringList { QStringLiteral("disconnect"), QStringLiteral("connected?"), QStringLiteral("sessions_closed:auth_rejected") }));
    EXPECT_TRUE(neighbours.calls.contains(QStringLiteral("server_logout")));
    EXPECT_FALSE(gate->rejectionTeardownPending());
}

TEST_F(AuthGateTest, ARejectionWhoseTunnelStaysUpKeepsTheSessionWithoutFollowUps)
{
    token = QStringLiteral("st_dead");
    probe = Probe::reject;
    services.connected = true;
    services.stillConnectedAfterStop = true;
    startGate();
    EXPECT_EQ(gate->view(), View::shell);
    EXPECT_TRUE(gate->rejectionTeardownPending());
    EXPECT_TRUE(marked(QStringLiteral("auth.session.teardown.pending")));
    EXPECT_FALSE(neighbours.calls.contains(QStringLiteral("server_logout")));
    EXPECT_FALSE(gate->autoConnectPermit().has_value());
    EXPECT_FALSE(services.calls.contains(QStringLiteral("auto_connect")));
}

TEST_F(AuthGateTest, FailedPrerequisitesShowAnIssueWithoutRetry)
{
    gate = std::make_unique<AuthGate>(prerequisites.future(), deps());
    gate->start();
    prerequisites.fail(std::make_exception_ptr(AppError(QStringLiteral("test"), QStringLiteral("preferences recovery failed"))));
    settle();
    ASSERT_EQ(gate->view(), View::issue);
    EXPECT_FALSE(gate->issue()->retryAllowed);
    EXPECT_EQ(reports, QStringList { QStringLiteral("startup_environment_failure") });
}

TEST_F(AuthGateTest, AStageThatMissesTheDeadlineShowsTheSlowIssueThenRechecksWhenItEnds)
{
    startGate(false);
    settle(20s);
    ASSERT_EQ(gate->view(), View::issue);
    EXPECT_TRUE(gate->issue()->slow);
    EXPECT_EQ(reports, QStringList { QStringLiteral("startup_environment_ui_timeout") });
    prerequisites.complete();
    settle();
    EXPECT_TRUE(marked(QStringLiteral("auth_gate.environment.late_ready")));
    EXPECT_EQ(gate->view(), View::signIn);
}

TEST_F(AuthGateTest, ASecurityFailureWithoutMessageIsNamedAndRetryShowsLoading)
{
    startGate(true, false);
    security.complete(AuthGate::SecurityInitResult { false, std::nullopt });
    settle();
    ASSERT_EQ(gate->view(), View::issue);
    EXPECT_EQ(gate->issue()->error, QStringLiteral("Security initialization failed"));
    ASSERT_TRUE(gate->issue()->retryAllowed);
    views.clear();
    gate->retryAction();
    // The security initialisation is the process's one run: a retry sees its result again.
    EXPECT_EQ(views.first(), View::loading);
    EXPECT_EQ(gate->view(), View::issue);
}

TEST_F(AuthGateTest, ANetworkIssueRechecksEveryTwentySecondsUpToTwelveTimes)
{
    security.complete(AuthGate::SecurityInitResult { false, QStringLiteral("V3 bootstrap failed: no origin answered") });
    startGate(true, false);
    ASSERT_TRUE(gate->issue()->network);
    for (int i = 1; i <= 12; ++i) {
        settle(20s);
        EXPECT_TRUE(marked(QStringLiteral("auth_gate.environment.auto_retry | attempt=") + QString::number(i))) << i;
    }
    marks.clear();
    settle(300s);
    EXPECT_FALSE(marked(QStringLiteral("auth_gate.environment.auto_retry | attempt=13")));
}

TEST_F(AuthGateTest, AnUnreachableServiceIsReportedOnceAndOnceMoreWhenItsAutomaticRechecksAreUsedUp)
{
    launchId = QStringLiteral("launch-network");
    security.complete(AuthGate::SecurityInitResult { false, QStringLiteral("V3 bootstrap failed: no origin answered") });
    startGate(true, false);
    ASSERT_EQ(reports, QStringList { QStringLiteral("startup_environment_failure") });
    EXPECT_EQ(reportExtras[0].value("launch_id", ""), "launch-network");
    EXPECT_EQ(reportExtras[0].value("issue_class", ""), "network");
    EXPECT_EQ(reportExtras[0].value("auto_retries", -1), 0);
    EXPECT_EQ(reportExtras[0].value("auto_retries_exhausted", true), false);
    settle(11 * 20s);
    EXPECT_EQ(reports.size(), 1);
    settle(20s);
    ASSERT_EQ(reports.size(), 2);
    EXPECT_EQ(reportExtras[1].value("auto_retries", -1), 12);
    EXPECT_EQ(reportExtras[1].value("auto_retries_exhausted", false), true);
    EXPECT_EQ(reportExtras[1].value("retry_in_process", 0) - reportExtras[0].value("retry_in_process", 0), 12);
    // Retry by hand: the same launch and class were reported as exhausted already.
    gate->retryAction();
    settle();
    EXPECT_EQ(reports.size(), 2);
}

TEST_F(AuthGateTest, AMissingDeviceIdentityIsReportedOncePerLaunch)
{
    launchId = QStringLiteral("launch-locked-1");
    security.complete(AuthGate::SecurityInitResult { false, QStringLiteral("device identity unavailable (smbios pending)") });
    startGate(true, false);
    ASSERT_EQ(reports, QStringList { QStringLiteral("startup_environment_failure") });
    EXPECT_EQ(reportExtras[0].value("issue_class", ""), "locked");
    EXPECT_FALSE(reportExtras[0].contains("auto_retries"));
    gate->retryAction();
    settle();
    ASSERT_EQ(gate->view(), View::issue);
    EXPECT_EQ(reports.size(), 1);
    // Another class of the same launch, and the same class of another launch, are new.
    security = Completer<AuthGate::SecurityInitResult>();
    security.complete(AuthGate::SecurityInitResult { false, QStringLiteral("identity storage reload failed") });
    gate->retryAction();
    settle();
    launchId = QStringLiteral("launch-locked-2");
    security = Completer<AuthGate::SecurityInitResult>();
    security.complete(AuthGate::SecurityInitResult { false, QStringLiteral("device identity unavailable (smbios pending)") });
    gate->retryAction();
    settle();
    EXPECT_EQ(reports.size(), 3);
    EXPECT_EQ(reportExtras[2].value("launch_id", ""), "launch-locked-2");
}

TEST_F(AuthGateTest, AChangeOfTheActiveConnectionsRechecksANetworkIssueAfterTheCooldown)
{
    hidden = true; // automatic re-checks at 20 s, then 40 s later
    security.complete(AuthGate::SecurityInitResult { false, QStringLiteral("V3 bootstrap failed: no origin answered") });
    startGate(true, false);
    ASSERT_TRUE(gate->issue()->network);
    settle(20s);
    ASSERT_TRUE(marked(QStringLiteral("auth_gate.environment.auto_retry | attempt=1")));
    marks.clear();
    // The same set in another order, then the platform unable to tell: no change.
    connectivity = QStringList { QStringLiteral("wifi") };
    settle(5s);
    connectivity.reset();
    settle(5s);
    EXPECT_TRUE(marks.filter(QStringLiteral("auto_retry")).isEmpty());
    connectivity = QStringList { QStringLiteral("wifi"), QStringLiteral("ethernet") };
    settle(5s); // t = 35 s: seen inside the cooldown that ends at 40 s
    EXPECT_TRUE(marks.filter(QStringLiteral("auto_retry")).isEmpty());
    settle(5s);
    EXPECT_EQ(marks.filter(QStringLiteral("auto_retry")),
        QStringList { QStringLiteral("auth_gate.environment.auto_retry | signal_retry after=1 trigger=network_changed") });
    // The new set is the reference now: reading it again is no change.
    marks.clear();
    connectivity = QStringList { QStringLiteral("ethernet"), QStringLiteral("wifi") };
    settle(19s);
    EXPECT_TRUE(marks.filter(QStringLiteral("auto_retry")).isEmpty());
}

TEST_F(AuthGateTest, ASignInCompletionClearsTheAccountCachesAndRegistersWithoutAutoConnect)
{
    startGate();
    ASSERT_EQ(gate->view(), View::signIn);
    sessions.putUserInfo(Json { { "id", "user-9" }, { "email", "n@b.test" } }, sessions.generation());
    Future<void> done = toFuture(gate->onLoggedIn());
    settle();
    ASSERT_TRUE(done.isReady());
    EXPECT_EQ(gate->view(), View::shell);
    EXPECT_EQ(neighbours.calls,
        (QStringList {
            QStringLiteral("chat"), QStringLiteral("nodes"), QStringLiteral("routing_files"), QStringLiteral("rule_subscriptions") }));
    EXPECT_TRUE(services.calls.contains(QStringLiteral("register:user-9")));
    EXPECT_FALSE(services.calls.contains(QStringLiteral("auto_connect")));
    EXPECT_FALSE(gate->autoConnectPermit().has_value());
}

TEST_F(AuthGateTest, ALogoutStopsTheTunnelFirstThenClearsTheAccountAndShowsSignIn)
{
    token = QStringLiteral("st_live");
    services.connected = true;
    startGate();
    ASSERT_EQ(gate->view(), View::shell);
    services.calls.clear();
    neighbours.calls.clear();
    views.clear();
    const qint64 before = sessions.generation();
    Future<void> done = toFuture(gate->logout());
    settle();
    ASSERT_TRUE(done.isReady());
    EXPECT_EQ(views.first(), View::loading);
    EXPECT_EQ(gate->view(), View::signIn);
    EXPECT_GT(sessions.generation(), before);
    EXPECT_EQ(services.calls,
        (QStringList { QStringLiteral("disconnect"), QStringLiteral("connected?"), QStringLiteral("sessions_closed:auth_logout"),
            QStringLiteral("bundle_stop"), QStringLiteral("bundle_scope_reset"), QStringLiteral("device_reset"),
            QStringLiteral("bundle_session_reset") }));
    EXPECT_EQ(neighbours.calls,
        (QStringList { QStringLiteral("rule_reset"), QStringLiteral("chat"), QStringLiteral("server_logout"), QStringLiteral("stored_auth"),
            QStringLiteral("nodes+snapshot"), QStringLiteral("routing_files"), QStringLiteral("rule_subscriptions") }));
    EXPECT_FALSE(gate->autoConnectPermit().has_value());
    // The tunnel stopped inside a connection-teardown scope, closed once the account was cleared.
    EXPECT_TRUE(services.scopeOpenWhenStopped);
    EXPECT_EQ(services.openScopes, 0);
}

TEST_F(AuthGateTest, ALogoutWhoseTunnelDoesNotStopClearsNothingAndKeepsTheShell)
{
    struct Row {
        const char* name;
        bool held;
        bool fails;
        bool stillConnected;
        Duration wait;
    };
    const Row rows[] = {
        { "hangs", true, false, false, 12s },
        { "fails", false, true, false, 0s },
        { "stays connected", false, false, true, 0s },
    };
    for (const Row& row : rows) {
        token = QStringLiteral("st_live");
        services = FakeAuthGateServices();
        neighbours.calls.clear();
        startGate();
        ASSERT_EQ(gate->view(), View::shell) << row.name;
        services.disconnectHeld = row.held;
        services.disconnectFails = row.fails;
        services.stillConnectedAfterStop = row.stillConnected;
        QStringList failures;
        QObject::connect(gate.get(), &AuthGate::logoutFailed, gate.get(), [&failures](const QString& m) { failures << m; });
        Future<void> done = toFuture(gate->logout());
        settle(row.wait);
        ASSERT_TRUE(done.isReady()) << row.name;
        EXPECT_EQ(gate->view(), View::shell) << row.name;
        EXPECT_EQ(failures.size(), 1) << row.name;
        EXPECT_EQ(neighbours.calls, QStringList { QStringLiteral("rule_reset") }) << row.name;
        EXPECT_FALSE(services.calls.contains(QStringLiteral("device_reset"))) << row.name;
        services.releaseHeldStops();
        gate.reset();
        prerequisites = Completer<void>();
        security = Completer<AuthGate::SecurityInitResult>();
    }
}

TEST_F(AuthGateTest, ASignInCompletionDuringALogoutIsIgnoredAndASecondLogoutToo)
{
    token = QStringLiteral("st_live");
    startGate();
    services.disconnectHeld = true;
    Future<void> first = toFuture(gate->logout());
    settle();
    EXPECT_TRUE(gate->sessionTeardown());
    Future<void> second = toFuture(gate->logout());
    Future<void> login = toFuture(gate->onLoggedIn());
    settle();
    EXPECT_TRUE(second.isReady());
    EXPECT_TRUE(login.isReady());
    EXPECT_EQ(services.calls.count(QStringLiteral("disconnect")), 1);
    EXPECT_EQ(gate->view(), View::loading);
    settle(12s);
    EXPECT_TRUE(first.isReady());
    EXPECT_EQ(gate->view(), View::shell);
    EXPECT_EQ(services.openScopes, 0);
}

TEST_F(AuthGateTest, ARejectionFoundInTheBackgroundReturnsToSignIn)
{
    token = QStringLiteral("st_live");
    lastValidatedAgo(1h);
    probe = Probe::reject;
    startGate();
    EXPECT_EQ(gate->view(), View::signIn);
    EXPECT_TRUE(views.contains(View::shell));
    EXPECT_FALSE(services.calls.contains(QStringLiteral("auto_connect")));
}

TEST_F(AuthGateTest, TwoChecksInQuickSuccessionRestoreTheSessionOnce)
{
    token = QStringLiteral("st_live");
    probe = Probe::hang;
    lastValidatedAgo(80h);
    gate = std::make_unique<AuthGate>(prerequisites.future(), deps());
    security.complete(AuthGate::SecurityInitResult { true, std::nullopt });
    prerequisites.complete();
    Future<void> a = toFuture(gate->checkAuth());
    Future<void> b = toFuture(gate->checkAuth());
    settle();
    EXPECT_EQ(probes, 1);
    settle(5s);
    EXPECT_EQ(probes, 2); // the one restore's retry, not a second restore
}

} // namespace

namespace {

TEST_F(AuthGateTest, AKickedDeviceLogsOutOnceEvenWhenKickedTwice)
{
    token = QStringLiteral("st_live");
    startGate();
    ASSERT_EQ(gate->view(), View::shell);
    QStringList kicks;
    QObject::connect(gate.get(), &AuthGate::deviceKicked, gate.get(), [&kicks](const QString& reason) { kicks << reason; });
    services.calls.clear();
    services.disconnectHeld = true;
    gate->onDeviceKicked(QStringLiteral("removed on phone"));
    gate->onDeviceKicked(QString());
    settle();
    EXPECT_EQ(kicks, (QStringList { QStringLiteral("removed on phone"), QString() }));
    EXPECT_EQ(services.calls.count(QStringLiteral("disconnect")), 1);
    services.disconnectHeld = false;
}

} // namespace

namespace {

TEST_F(AuthGateTest, TheDeviceIdentityWaiverIsOfferedAfterSixtySecondsAndEndsInARecheck)
{
    security.complete(AuthGate::SecurityInitResult { false, QStringLiteral("device identity unavailable (smbios pending)") });
    startGate(true, false);
    ASSERT_EQ(gate->view(), View::issue);
    EXPECT_TRUE(gate->issue()->deviceIdentityUnavailable);
    EXPECT_FALSE(gate->issue()->waiverOffered);
    // Not offered yet: the action does nothing.
    Future<void> early = toFuture(gate->waiveDeviceIdentity());
    settle();
    EXPECT_EQ(waivers, 0);
    settle(60s);
    ASSERT_TRUE(gate->issue()->waiverOffered);
    views.clear();
    Future<void> done = toFuture(gate->waiveDeviceIdentity());
    settle();
    ASSERT_TRUE(done.isReady());
    EXPECT_EQ(waivers, 1);
    EXPECT_TRUE(marked(QStringLiteral("auth_gate.environment.device_identity_waived")));
    // The re-check ran: loading, then the same issue from the same security result.
    EXPECT_EQ(views.first(), View::issue); // busy
    EXPECT_TRUE(views.contains(View::loading));
}

} // namespace

namespace {

TEST_F(AuthGateTest, AnAutomaticRecheckKeepsTheIssueOnScreenAndRetryPressedMeanwhileRunsAfterIt)
{
    security.complete(AuthGate::SecurityInitResult { false, QStringLiteral("V3 bootstrap failed: no origin answered") });
    startGate(true, false);
    ASSERT_EQ(gate->view(), View::issue);
    views.clear();
    settle(20s);
    // The quiet re-check ended in the same issue: never the loading view.
    EXPECT_TRUE(marked(QStringLiteral("auth_gate.environment.auto_retry | attempt=1")));
    EXPECT_FALSE(views.contains(View::loading));
    EXPECT_EQ(gate->view(), View::issue);
    EXPECT_FALSE(gate->issue()->busy);
    // A plain Retry shows the loading view.
    views.clear();
    gate->retryAction();
    EXPECT_EQ(views.first(), View::loading);
}

TEST_F(AuthGateTest, AQuietRecheckThatPassesTheRestoreShowsLoadingThenTheResult)
{
    security.complete(AuthGate::SecurityInitResult { false, QStringLiteral("V3 bootstrap failed: no origin answered") });
    startGate(true, false);
    ASSERT_EQ(gate->view(), View::issue);
    // The service is back for the next run.
    security = Completer<AuthGate::SecurityInitResult>();
    security.complete(AuthGate::SecurityInitResult { true, std::nullopt });
    settle(20s);
    EXPECT_EQ(gate->view(), View::signIn);
}

} // namespace

namespace {

TEST_F(AuthGateTest, FocusSignalsDuringTheCooldownCauseOneRecheckWhenItEndsAndAHiddenWindowBacksOff)
{
    hidden = true;
    security.complete(AuthGate::SecurityInitResult { false, QStringLiteral("V3 bootstrap failed: no origin answered") });
    startGate(true, false);
    settle(20s);
    ASSERT_TRUE(marked(QStringLiteral("auth_gate.environment.auto_retry | attempt=1")));
    marks.clear();
    gate->onRetrySignal(QStringLiteral("window_focused"));
    gate->onRetrySignal(QStringLiteral("window_focused"));
    EXPECT_TRUE(marks.filter(QStringLiteral("signal_retry")).isEmpty());
    settle(20s);
    EXPECT_EQ(marks.filter(QStringLiteral("auth_gate.environment.auto_retry")),
        QStringList { QStringLiteral("auth_gate.environment.auto_retry | signal_retry after=1 trigger=window_focused") });
    // Hidden: the next timer re-check comes 40 s after the last issue, not 20 s.
    marks.clear();
    settle(20s);
    EXPECT_TRUE(marks.filter(QStringLiteral("attempt=2")).isEmpty());
    settle(20s);
    EXPECT_EQ(marks.filter(QStringLiteral("attempt=2")).size(), 1);
}

} // namespace

namespace {

TEST_F(AuthGateTest, TheDeviceIdentityWaitRechecksOnceTheStoreUnlocks)
{
    unlockAfterWaits = 3;
    security.complete(AuthGate::SecurityInitResult { false, QStringLiteral("device identity unavailable (smbios pending)") });
    startGate(true, false);
    ASSERT_TRUE(gate->issue()->deviceIdentityUnavailable);
    EXPECT_EQ(unlockWaits, 1);
    views.clear();
    settle(15s);
    EXPECT_EQ(unlockWaits, 2);
    EXPECT_TRUE(views.isEmpty());
    settle(15s);
    EXPECT_TRUE(marked(QStringLiteral("auth_gate.environment.device_identity_ready | wakeups=3")));
    EXPECT_TRUE(views.contains(View::loading));
    // The re-check met the same issue; this wait finds the store open at once but waits 2 s
    // before its re-check, as a later wake-up of the same issue.
    marks.clear();
    settle(1s);
    EXPECT_TRUE(marks.filter(QStringLiteral("device_identity_ready")).isEmpty());
    settle(1s);
    EXPECT_EQ(marks.filter(QStringLiteral("device_identity_ready")).size(), 1);
}

} // namespace

namespace {

// The gate wired to a start-up tracer as the process wires it, the tracer's crash records and
// log lines kept: what a start really leaves behind.
class AuthGateTraceTest : public VirtualTimeTest, public AuthGateRig {
protected:
    AuthGateTraceTest()
        : AuthGateRig(clock())
    {
        StartupTracer::Neighbours n;
        n.clock = &clock();
        n.recordCrash = [this](const CrashRecordRequest& request) {
            records.push_back(request);
            return hangRecords ? hung.future() : Future<void>::ready();
        };
        n.breadcrumb = [](const QString&) {};
        n.log = [this](const QString& line) { logLines << line; };
        startupTracer = std::make_unique<StartupTracer>(std::move(n));
        startupTracer->begin();
        tracer = startupTracer.get();
        issueContext = [] { return Json { { "launch_id", "launch-1" }, { "storage_mode", "device_bound" } }; };
        launchId = QStringLiteral("launch-1");
    }
    ~AuthGateTraceTest() override
    {
        hung.complete();
        endGate();
    }

    QStringList completionLines() const
    {
        QStringList lines;
        for (const QString& line : logLines)
            if (line.endsWith(QStringLiteral("| startup.authenticated")) || line.endsWith(QStringLiteral("| startup.unauthenticated")))
                lines << line;
        return lines;
    }
    int marksOf(const QString& phase) const
    {
        int n = 0;
        for (const QString& line : logLines)
            n += line.endsWith(QStringLiteral(" ms | ") + phase) ? 1 : 0;
        return n;
    }
    QStringList recordTypes() const
    {
        QStringList types;
        for (const CrashRecordRequest& r : records)
            types << r.crashType;
        return types;
    }

    std::unique_ptr<StartupTracer> startupTracer;
    std::vector<CrashRecordRequest> records;
    QStringList logLines;
    bool hangRecords = false;
    Completer<void> hung;
    // Outlives the gate, which the destructor above ends first.
    std::unique_ptr<AuthGateServices> replacementServices;
};

// Console lines while it lives.
struct ConsoleCapture {
    ConsoleCapture()
        : previous(SecureLogger::setConsolePrintHook([this](const QString& line) { lines << line; }))
    {
    }
    ~ConsoleCapture() { SecureLogger::setConsolePrintHook(previous); }
    QStringList lines;
    SecureLogger::ConsolePrintHook previous;
};

struct TraceRow {
    const char* name;
    std::optional<QString> token;
    const char* phase;
};
void PrintTo(const TraceRow& row, std::ostream* os)
{
    *os << row.name;
}

class AuthGateCompletionTest : public AuthGateTraceTest, public testing::WithParamInterface<TraceRow> { };

TEST_P(AuthGateCompletionTest, TheStartIsCompletedOnceWithWhetherTheUserIsSignedIn)
{
    token = GetParam().token;
    startGate();
    EXPECT_TRUE(startupTracer->isCompleted());
    ASSERT_EQ(completionLines().size(), 1);
    EXPECT_TRUE(completionLines().first().endsWith(QStringLiteral(" ms | ") + QLatin1String(GetParam().phase)));
    // A later check changes nothing there, and the watchdog stays quiet.
    spawn(gate->reloadAndRecheck(), QStringLiteral("test recheck"));
    settle(25s);
    EXPECT_EQ(marksOf(QStringLiteral("auth_gate.check_auth.start")), 2);
    EXPECT_EQ(completionLines().size(), 1);
    EXPECT_EQ(recordTypes(), QStringList {});
}

INSTANTIATE_TEST_SUITE_P(SignInStates, AuthGateCompletionTest,
    testing::Values(TraceRow { "SignedOut", std::nullopt, "startup.unauthenticated" },
        TraceRow { "SignedIn", QStringLiteral("st_live"), "startup.authenticated" }),
    [](const testing::TestParamInfo<TraceRow>& info) { return std::string(info.param.name); });

TEST_F(AuthGateTraceTest, AFailedSecurityStartIsReportedAndTheRetryThatSignsInCompletesIt)
{
    security.complete(AuthGate::SecurityInitResult { false, QStringLiteral("identity storage reload failed") });
    startGate(true, false);
    ASSERT_EQ(gate->view(), View::issue);
    // An issue is no end of the start.
    EXPECT_FALSE(startupTracer->isCompleted());
    EXPECT_TRUE(completionLines().isEmpty());
    ASSERT_EQ(records.size(), 1u);
    const CrashRecordRequest& record = records.front();
    EXPECT_EQ(record.crashType, QStringLiteral("startup_environment_failure"));
    EXPECT_EQ(record.message, QStringLiteral("Startup environment checks failed | error=identity storage reload failed"));
    EXPECT_EQ(record.extra.value("launch_id", ""), "launch-1");
    EXPECT_EQ(record.extra.value("storage_mode", ""), "device_bound");
    EXPECT_EQ(record.extra.value("issue_class", ""), "identity_storage");
    EXPECT_EQ(record.extra.value("startup_completed", true), false);
    EXPECT_TRUE(record.breadcrumbs.contains(QStringLiteral("| auth_gate.environment.failed | identity storage reload failed\n")));

    // The user presses Retry 10 s later; this time the security layer comes up.
    settle(10s);
    security = Completer<AuthGate::SecurityInitResult>();
    security.complete(AuthGate::SecurityInitResult { true, std::nullopt });
    gate->retryAction();
    settle();
    EXPECT_EQ(gate->view(), View::signIn);
    EXPECT_TRUE(startupTracer->isCompleted());
    EXPECT_EQ(completionLines(), QStringList { QStringLiteral("[Startup] 10000 ms | startup.unauthenticated") });
    settle(15s);
    EXPECT_EQ(recordTypes(), QStringList { QStringLiteral("startup_environment_failure") });
}

TEST_F(AuthGateTraceTest, AnIssueNobodyGetsPastLeavesTheStartToTheWatchdog)
{
    security.complete(AuthGate::SecurityInitResult { false, QStringLiteral("identity storage reload failed") });
    startGate(true, false);
    settle(25s);
    EXPECT_FALSE(startupTracer->isCompleted());
    EXPECT_EQ(recordTypes(), (QStringList { QStringLiteral("startup_environment_failure"), QStringLiteral("startup_timeout") }));
}

TEST_F(AuthGateTraceTest, AMissedDeadlineIsReportedWithItsOwnCode)
{
    startGate(false);
    settle(20s);
    ASSERT_EQ(recordTypes(), QStringList { QStringLiteral("startup_environment_ui_timeout") });
    EXPECT_EQ(
        records.front().message, QStringLiteral("Startup environment checks exceeded the UI deadline | error=UI deadline exceeded (20s)"));
    EXPECT_EQ(records.front().extra.value("issue_class", ""), "other");
    EXPECT_EQ(records.front().extra.value("launch_id", ""), "launch-1");
}

// The tunnel and device services of the rig, with a device registration that throws.
class ThrowingRegistration final : public AuthGateServices {
public:
    explicit ThrowingRegistration(FakeAuthGateServices& inner)
        : m_inner(inner)
    {
    }
    void beginConnectionTeardown() override { m_inner.beginConnectionTeardown(); }
    void endConnectionTeardown() override { m_inner.endConnectionTeardown(); }
    QCoro::Task<void> disconnectTunnel() override { return m_inner.disconnectTunnel(); }
    QCoro::Task<bool> tunnelConnected() override { return m_inner.tunnelConnected(); }
    QCoro::Task<Registration> registerDevice(QString) override
    {
        throw AppError(QStringLiteral("device_api"), QStringLiteral("malformed registration reply"));
        co_return Registration {};
    }
    QCoro::Task<void> resetDeviceForLogout() override { return m_inner.resetDeviceForLogout(); }
    QCoro::Task<std::optional<QString>> autoConnectLastNode(std::function<bool()> permitValid) override
    {
        return m_inner.autoConnectLastNode(std::move(permitValid));
    }
    QCoro::Task<void> closeConnectionSessions(QString reason) override { return m_inner.closeConnectionSessions(std::move(reason)); }

private:
    FakeAuthGateServices& m_inner;
};

TEST_F(AuthGateTraceTest, AFailedDeviceRegistrationAfterTheStartBecomesARecord)
{
    replacementServices = std::make_unique<ThrowingRegistration>(services);
    servicesOverride = replacementServices.get();
    token = QStringLiteral("st_live");
    startGate();
    ASSERT_EQ(gate->view(), View::shell);
    ASSERT_EQ(recordTypes(), QStringList { QStringLiteral("startup_device_register_failure") });
    const CrashRecordRequest& record = records.front();
    EXPECT_EQ(record.message,
        QStringLiteral("Device registration failed after startup was released | error=device_api: malformed registration reply"));
    EXPECT_EQ(record.extra.value("launch_id", ""), "launch-1");
    EXPECT_EQ(record.extra.value("startup_completed", false), true);
}

TEST_F(AuthGateTraceTest, ARecordThatIsNotWrittenInTwoSecondsIsGivenUpAndTheGateGoesOn)
{
    ConsoleCapture console;
    hangRecords = true;
    security.complete(AuthGate::SecurityInitResult { false, QStringLiteral("identity storage reload failed") });
    startGate(true, false);
    ASSERT_EQ(records.size(), 1u);
    settle(1999ms);
    EXPECT_TRUE(console.lines.filter(QStringLiteral("[AuthGate] Startup diagnostics unavailable: ")).isEmpty());
    settle(1ms);
    EXPECT_EQ(console.lines.filter(QStringLiteral("[AuthGate] Startup diagnostics unavailable: ")),
        QStringList { QStringLiteral("[AuthGate] Startup diagnostics unavailable: timeout: operation timed out") });
    // The screen is not held up by the record: Retry still re-checks.
    security = Completer<AuthGate::SecurityInitResult>();
    security.complete(AuthGate::SecurityInitResult { true, std::nullopt });
    gate->retryAction();
    settle();
    EXPECT_EQ(gate->view(), View::signIn);
}

} // namespace
