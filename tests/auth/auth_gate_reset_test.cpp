// The gate's local identity reset: offered only for a local issue, the tunnel stopped inside a
// teardown scope before anything is removed, the outcomes and their marks, the pending sign-out
// that needs a second confirmation, and the re-check after a reset.

#include "app/auth/pending_logout_revocation_exception.h"
#include "tests/auth/auth_gate_rig.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using Outcome = LocalIdentityResetOutcome;

class AuthGateResetTest : public VirtualTimeTest, public AuthGateRig {
protected:
    AuthGateResetTest()
        : AuthGateRig(clock())
    {
    }
    // The gate on the issue screen of a failed security initialisation with this message.
    void showIssue(const QString& message = u"identity storage reload failed"_s)
    {
        startGate(true, false);
        security.complete(AuthGate::SecurityInitResult { false, message });
        settle();
        ASSERT_EQ(gate->view(), View::issue);
        services.calls.clear();
        neighbours.calls.clear();
        marks.clear();
        views.clear();
    }
    Future<Outcome> reset() { return toFuture(gate->resetLocalIdentity()); }
};

TEST_F(AuthGateResetTest, OnlyALocalIssueOffersTheReset)
{
    struct Row {
        const char* message;
        bool offered;
    };
    const Row rows[] = {
        { "identity storage reload failed", true },
        { "authentication operation must settle before key rotation", true },
        { "Security initialization failed", true },
        { "V3 bootstrap failed: no origin answered", false }, // network
        { "device identity unavailable: smbios", false },
    };
    for (const Row& row : rows) {
        showIssue(QString::fromUtf8(row.message));
        EXPECT_EQ(gate->issue()->resetOffered, row.offered) << row.message;
        if (!row.offered) {
            const Future<Outcome> refused = reset();
            ASSERT_TRUE(refused.isReady());
            EXPECT_EQ(refused.result(), Outcome::failed) << row.message;
            EXPECT_TRUE(services.calls.isEmpty()) << row.message;
        }
        gate.reset();
        prerequisites = Completer<void>();
        security = Completer<AuthGate::SecurityInitResult>();
    }
}

TEST_F(AuthGateResetTest, TheTunnelStopsFirstThenTheResetRunsAndTheGateRechecksToSignIn)
{
    showIssue();
    Completer<StartupSignInResetResult> held;
    resetAnswer = [&held](bool) { return held.future(); };
    const int invalidationsBefore = sessions.invalidations;
    const Future<Outcome> done = reset();
    settle();
    // While it runs every action is blocked and no logout can start.
    ASSERT_TRUE(gate->issue());
    EXPECT_TRUE(gate->issue()->busy);
    EXPECT_TRUE(gate->sessionTeardown());
    EXPECT_EQ(services.calls, (QStringList { u"disconnect"_s, u"connected?"_s, u"sign_in_reset"_s }));
    EXPECT_TRUE(services.scopeOpenWhenStopped);
    EXPECT_EQ(sessions.invalidations, invalidationsBefore + 1);
    EXPECT_EQ(neighbours.calls, QStringList { u"rule_reset"_s });
    EXPECT_EQ(resetCalls, QList<bool> { false });
    const Future<Outcome> second = reset();
    ASSERT_TRUE(second.isReady());
    EXPECT_EQ(second.result(), Outcome::failed);

    // The next check passes: no identity is left, the start-up ends at the sign-in screen.
    security = Completer<AuthGate::SecurityInitResult>();
    security.complete(AuthGate::SecurityInitResult { true, std::nullopt });
    held.complete(StartupSignInResetResult::complete);
    settle();
    ASSERT_TRUE(done.isReady());
    EXPECT_EQ(done.result(), Outcome::reset);
    EXPECT_EQ(services.openScopes, 0);
    EXPECT_FALSE(gate->sessionTeardown());
    EXPECT_TRUE(marked(u"auth_gate.environment.identity_reset | complete"_s));
    EXPECT_TRUE(views.contains(View::loading));
    EXPECT_EQ(gate->view(), View::signIn);
}

TEST_F(AuthGateResetTest, APartialResetIsMarkedPartialAndRechecksToo)
{
    showIssue();
    resetAnswer = [](bool) { return Future<StartupSignInResetResult>::ready(StartupSignInResetResult::partial); };
    const Future<Outcome> done = reset();
    settle();
    ASSERT_TRUE(done.isReady());
    EXPECT_EQ(done.result(), Outcome::partlyReset);
    EXPECT_TRUE(marked(u"auth_gate.environment.identity_reset | partial"_s));
    EXPECT_TRUE(views.contains(View::loading));
}

TEST_F(AuthGateResetTest, ATunnelThatDoesNotComeDownRemovesNothing)
{
    struct Row {
        const char* name;
        bool held, fails, stillConnected;
        Duration wait;
    };
    const Row rows[] = {
        { "stop hangs", true, false, false, 12s },
        { "stop fails", false, true, false, 0s },
        { "stays connected", false, false, true, 0s },
    };
    for (const Row& row : rows) {
        services = FakeAuthGateServices();
        showIssue();
        services.disconnectHeld = row.held;
        services.disconnectFails = row.fails;
        services.stillConnectedAfterStop = row.stillConnected;
        const Future<Outcome> done = reset();
        settle(row.wait);
        ASSERT_TRUE(done.isReady()) << row.name;
        EXPECT_EQ(done.result(), Outcome::failed) << row.name;
        EXPECT_TRUE(resetCalls.isEmpty()) << row.name;
        EXPECT_TRUE(marked(u"auth_gate.environment.identity_reset_failed | tunnel_not_stopped"_s)) << row.name;
        // The issue stays, with its actions open again and no re-check.
        EXPECT_EQ(gate->view(), View::issue) << row.name;
        EXPECT_FALSE(gate->issue()->busy) << row.name;
        EXPECT_FALSE(views.contains(View::loading)) << row.name;
        EXPECT_EQ(services.openScopes, 0) << row.name;
        services.releaseHeldStops();
        gate.reset();
        prerequisites = Completer<void>();
        security = Completer<AuthGate::SecurityInitResult>();
    }
}

TEST_F(AuthGateResetTest, APendingSignOutStopsTheFirstAttemptAndTheSecondGivesItUp)
{
    showIssue();
    resetAnswer = [](bool accept) {
        if (!accept)
            return Future<StartupSignInResetResult>::failed(std::make_exception_ptr(PendingLogoutRevocationException()));
        return Future<StartupSignInResetResult>::ready(StartupSignInResetResult::complete);
    };
    const Future<Outcome> first = reset();
    settle();
    ASSERT_TRUE(first.isReady());
    EXPECT_EQ(first.result(), Outcome::logoutPending);
    EXPECT_TRUE(marked(u"auth_gate.environment.identity_reset_failed | logout_revocation_pending"_s));
    ASSERT_EQ(gate->view(), View::issue);
    EXPECT_TRUE(gate->issue()->logoutRevocationPending);
    EXPECT_FALSE(views.contains(View::loading));

    const Future<Outcome> second = reset();
    settle();
    ASSERT_TRUE(second.isReady());
    EXPECT_EQ(second.result(), Outcome::reset);
    EXPECT_EQ(resetCalls, (QList<bool> { false, true }));
    EXPECT_FALSE(gate->issue() && gate->issue()->logoutRevocationPending);
}

TEST_F(AuthGateResetTest, AnyOtherFailureIsMarkedWithItsTypeAndKeepsTheIssue)
{
    showIssue();
    resetAnswer = [](bool) {
        return Future<StartupSignInResetResult>::failed(std::make_exception_ptr(AppError(
            u"local_identity_reset_incomplete"_s, u"local identity reset incomplete (security_client_identity_key_bundle: present)"_s)));
    };
    const Future<Outcome> done = reset();
    settle();
    ASSERT_TRUE(done.isReady());
    EXPECT_EQ(done.result(), Outcome::failed);
    EXPECT_TRUE(marked(u"auth_gate.environment.identity_reset_failed | AppError"_s));
    EXPECT_EQ(gate->view(), View::issue);
    EXPECT_FALSE(gate->sessionTeardown());
}

} // namespace
