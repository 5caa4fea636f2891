#include "app/bundles/bundle_account_scope.h"
#include "app/runtime/app_error.h"
#include "app/runtime/future.h"
#include "app/runtime/spawn.h"
#include "tests/support/fixtures.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The runtime and fetcher as the sign-in sees them: every call recorded in order; the cursor
// restore held open or failed on request.
class RecordingScope final : public BundleAccountScope {
public:
    void updateClientIdentity(const QString& airportId, const QString& accountHash, const QString& email) override
    {
        calls << QStringLiteral("identity:") + airportId + QStringLiteral(":") + accountHash + QStringLiteral(":") + email;
    }
    bool bindAccountScope(const QString& airportId, const QString&) override
    {
        calls << QStringLiteral("bind:") + airportId;
        bound = bindAnswer;
        return bindAnswer;
    }
    bool hasBoundScope() const override { return bound; }
    QCoro::Task<void> restoreCursor() override
    {
        calls << QStringLiteral("cursor");
        if (cursorFails)
            throw AppError(QStringLiteral("test"), QStringLiteral("cursor unreadable"));
        const Future<void> held = cursorHeld.future();
        co_await held;
    }
    void restoreSessionKey() override { calls << QStringLiteral("key"); }
    void startFetcher() override { calls << QStringLiteral("start"); }
    QCoro::Task<void> stopFetcher() override
    {
        calls << QStringLiteral("stop");
        if (stopFails)
            throw AppError(QStringLiteral("test"), QStringLiteral("stop failed"));
        co_return;
    }
    void resetScope() override
    {
        calls << QStringLiteral("reset_scope");
        bound = false;
    }
    QCoro::Task<void> resetSession() override { co_return; }

    QStringList calls;
    bool bindAnswer = true;
    bool bound = false;
    bool cursorFails = false;
    bool stopFails = false;
    Completer<void> cursorHeld;
};

class BundleAccountScopeTest : public VirtualTimeTest {
protected:
    Future<void> bind(std::optional<QString> account, QString airport)
    {
        return toFuture(scope.bindSignedInAccount(std::move(account), std::move(airport), [this] { return signOutRunning; }));
    }

    RecordingScope scope;
    bool signOutRunning = false;
};

TEST_F(BundleAccountScopeTest, TheSignedInAccountGetsItsHashedIdentityScopeCursorKeyAndLoop)
{
    scope.cursorHeld.complete();
    const Future<void> done = bind(QStringLiteral("user-7"), QStringLiteral("  AIRPORT_X  "));
    ASSERT_TRUE(done.isReady());
    EXPECT_FALSE(done.hasError());
    // The account hash: SHA-256 of "tarnwell-auth-account-v1", a zero byte and the id.
    EXPECT_EQ(scope.calls,
        (QStringList { QStringLiteral("identity:AIRPORT_X:c71b482a26638079741774a03b8dbc68d6d1444d9858a9b1375d1f044d54c839:"),
            QStringLiteral("bind:AIRPORT_X"), QStringLiteral("cursor"), QStringLiteral("key"), QStringLiteral("start") }));
}

TEST_F(BundleAccountScopeTest, AnEmptyTenantIsTheBuiltInOneAndNoAccountBindsNothing)
{
    scope.cursorHeld.complete();
    bind(QStringLiteral("user-7"), QStringLiteral(" "));
    ASSERT_GE(scope.calls.size(), 2);
    EXPECT_EQ(scope.calls.at(1), QStringLiteral("bind:AIRPORT_3B71E9D04A62"));

    scope.calls.clear();
    const Future<void> done = bind(std::nullopt, QStringLiteral("AIRPORT_X"));
    ASSERT_TRUE(done.isReady());
    EXPECT_FALSE(done.hasError());
    EXPECT_TRUE(scope.calls.isEmpty());
}

TEST_F(BundleAccountScopeTest, ASignOutThatBeganDuringTheCursorRestoreKeepsTheLoopStopped)
{
    const Future<void> done = bind(QStringLiteral("user-7"), QStringLiteral("AIRPORT_X"));
    EXPECT_FALSE(done.isReady());
    signOutRunning = true;
    scope.cursorHeld.complete();
    advance(0s);
    ASSERT_TRUE(done.isReady());
    EXPECT_EQ(scope.calls.last(), QStringLiteral("cursor"));
}

TEST_F(BundleAccountScopeTest, AnUnboundScopeStartsNothingAndFailuresNeverReachTheSignIn)
{
    scope.bindAnswer = false;
    const Future<void> unbound = bind(QStringLiteral("user-7"), QStringLiteral("AIRPORT_X"));
    ASSERT_TRUE(unbound.isReady());
    EXPECT_EQ(scope.calls.last(), QStringLiteral("bind:AIRPORT_X")); // no cursor, no loop

    scope.calls.clear();
    scope.bindAnswer = true;
    scope.cursorFails = true;
    const Future<void> failed = bind(QStringLiteral("user-7"), QStringLiteral("AIRPORT_X"));
    ASSERT_TRUE(failed.isReady());
    EXPECT_FALSE(failed.hasError());
    EXPECT_FALSE(scope.calls.contains(QStringLiteral("start")));
}

TEST_F(BundleAccountScopeTest, TheSignOutDropsTheScopeEvenWhenTheLoopFailsToStop)
{
    scope.bound = true;
    scope.stopFails = true;
    const Future<void> done = toFuture(scope.releaseForSignOut());
    ASSERT_TRUE(done.isReady());
    EXPECT_FALSE(done.hasError());
    EXPECT_EQ(scope.calls, (QStringList { QStringLiteral("stop"), QStringLiteral("reset_scope") }));
    EXPECT_FALSE(scope.hasBoundScope());
}

} // namespace
