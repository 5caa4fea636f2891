#include "app/auth/auth_gate.h"
#include "app/connection/connection_lifecycle.h"
#include "app/presenters/shell_entitlement_watch.h"
#include "app/transport/encrypted_http_errors.h"
#include "tests/presenters/account_state_rig.h"
#include "tests/support/drive.h"

#include <gtest/gtest.h>

namespace {

EncryptedHttpFlags verifiedFlags()
{
    EncryptedHttpFlags flags;
    flags.serverVerified = true;
    return flags;
}

using namespace std::chrono_literals;

Json watchCaps()
{
    return Json { { "caps",
        Json { { "entitlement_watch",
            Json { { "schema_version", 1 }, { "transport", "long_poll" }, { "default_wait_ms", 12000 }, { "max_wait_ms", 15000 } } } } } };
}

class ShellEntitlementWatchTest : public AccountStateRig {
protected:
    ShellEntitlementWatchTest()
    {
        ShellEntitlementWatch::Neighbours n;
        n.account = account.get();
        n.api = api;
        n.lifecycle = &lifecycle;
        n.isShown = [this] { return shown; };
        n.sessionGeneration = [this] { return sessions.currentGeneration; };
        n.tenantId = [this] { return tenant; };
        n.watchRoutedAsV3Read = [this] { return v3Read; };
        n.validatorAccepts = [this] { return validatorAccepts; };
        n.disconnect = [this] {
            ++disconnects;
            if (!holdDisconnect)
                return Future<bool>::ready(true);
            heldDisconnects.emplace_back();
            return heldDisconnects.back().future();
        };
        n.isConnected = [] { return Future<bool>::ready(false); };
        n.revokedCleanup = [this](QString text) {
            cleanups.append(text);
            return Future<void>::ready();
        };
        n.onLogout = [this] { ++logouts; };
        n.isAuthInvalid = AuthGate::isAuthInvalidError;
        n.appLog = [this](const QString& line) { logs.append(line); };
        n.watch.clock = &clock();
        n.watch.random = [] { return 0.5; };
        shell = std::make_unique<ShellEntitlementWatch>(n);
        query.answers[QStringLiteral("system.caps")] = watchCaps();
        query.held.insert(QStringLiteral("user.entitlement.watch"));
    }
    ~ShellEntitlementWatchTest() override
    {
        if (shell->watch())
            shell->watch()->reset();
        // The polls still held end now, while the watch exists: the reset run sees them out.
        for (auto& held : query.pending)
            for (Completer<Json>& poll : held)
                poll.failWith(AppError(QStringLiteral("test"), QStringLiteral("test over")));
        for (Completer<bool>& disconnect : heldDisconnects)
            disconnect.complete(false);
    }

    EntitlementWatchTicket start()
    {
        Future<EntitlementWatchTicket> ticket = shell->startEntitlementWatch();
        EXPECT_TRUE(driveUntilReady(clock(), ticket, 1s));
        return ticket.result();
    }
    Json lastPoll() const
    {
        for (auto it = query.calls.rbegin(); it != query.calls.rend(); ++it)
            if (it->op == QStringLiteral("user.entitlement.watch"))
                return it->params;
        return nullptr;
    }

    ConnectionLifecycle lifecycle;
    std::unique_ptr<ShellEntitlementWatch> shell;
    std::optional<bool> v3Read = true;
    bool validatorAccepts = true;
    bool holdDisconnect = false;
    std::vector<Completer<bool>> heldDisconnects;
    int disconnects = 0;
    QStringList cleanups;
    int logouts = 0;
};

TEST_F(ShellEntitlementWatchTest, CapabilitiesWithoutCapsStartNoWatchButAllow)
{
    query.answers[QStringLiteral("system.caps")] = Json::object();
    const EntitlementWatchTicket ticket = start();
    EXPECT_TRUE(ticket.allowed);
    EXPECT_TRUE(shell->allows(ticket));
    EXPECT_EQ(shell->watch(), nullptr);
    EXPECT_EQ(storedCaps, Json::object());
}

TEST_F(ShellEntitlementWatchTest, ClosingTheShellDuringCapabilityDiscoveryRefuses)
{
    query.held.insert(QStringLiteral("system.caps"));
    Future<EntitlementWatchTicket> ticket = shell->startEntitlementWatch();
    shown = false;
    query.release(QStringLiteral("system.caps"), watchCaps());
    ASSERT_TRUE(driveUntilReady(clock(), ticket, 1s));
    EXPECT_FALSE(ticket.result().allowed);
    EXPECT_EQ(shell->watch(), nullptr);
}

TEST_F(ShellEntitlementWatchTest, StartsFromTheCachedBaselineOrTheLoadedSubscription)
{
    account->setCachedBaseline(4, sessions.currentGeneration);
    EntitlementWatchTicket ticket = start();
    EXPECT_TRUE(ticket.allowed);
    ASSERT_NE(shell->watch(), nullptr);
    EXPECT_TRUE(shell->watch()->isActive());
    EXPECT_EQ(lastPoll(), (Json { { "after_generation", 4 }, { "wait_ms", 12000 } }));
    EXPECT_EQ(query.count("user.info"), 0);

    setGeneration(3);
    account->setCachedBaseline(std::nullopt, sessions.currentGeneration);
    ticket = start();
    EXPECT_TRUE(ticket.allowed);
    EXPECT_EQ(lastPoll()["after_generation"], 3);
    EXPECT_EQ(account->cachedBaseline()->generation, 3);
}

TEST_F(ShellEntitlementWatchTest, NoWatchWhenTheRouteFailsOrTheValidatorRefusesAV3Read)
{
    validatorAccepts = false;
    EXPECT_TRUE(start().allowed);
    EXPECT_EQ(shell->watch(), nullptr);
    v3Read = std::nullopt;
    validatorAccepts = true;
    EXPECT_TRUE(start().allowed);
    EXPECT_EQ(shell->watch(), nullptr);
    v3Read = false;
    validatorAccepts = false;
    start();
    EXPECT_NE(shell->watch(), nullptr) << "the validator matters only for a V3 read";
}

TEST_F(ShellEntitlementWatchTest, ATenantSwitchDuringTheBaselineLoadRefuses)
{
    query.held.insert(QStringLiteral("user.info"));
    Future<EntitlementWatchTicket> ticket = shell->startEntitlementWatch();
    drive(clock(), Future<void>::ready());
    tenant = QStringLiteral("OTHER");
    query.release(QStringLiteral("user.info"), Json { { "plan_id", 1 } });
    ASSERT_TRUE(driveUntilReady(clock(), ticket, 1s));
    EXPECT_FALSE(ticket.result().allowed);
    EXPECT_EQ(shell->watch(), nullptr);
    EXPECT_EQ(query.count("user.entitlement.watch"), 0);
}

TEST_F(ShellEntitlementWatchTest, TicketsFollowTheTeardownCounters)
{
    query.answers[QStringLiteral("system.caps")] = Json::object();
    lifecycle.beginTeardown();
    EXPECT_FALSE(start().allowed) << "a teardown is in progress";
    lifecycle.endTeardown();
    const EntitlementWatchTicket ticket = start();
    ASSERT_TRUE(shell->allows(ticket));
    lifecycle.beginTeardown();
    lifecycle.endTeardown();
    EXPECT_FALSE(shell->allows(ticket)) << "a teardown ended after it was made";
    const EntitlementWatchTicket other = start();
    sessions.invalidate();
    EXPECT_FALSE(shell->allows(other));
}

TEST_F(ShellEntitlementWatchTest, ARevocationTearsDownBoundedThenRefreshes)
{
    account->setCachedBaseline(1, sessions.currentGeneration);
    const EntitlementWatchTicket ticket = start();
    ASSERT_TRUE(shell->allows(ticket));
    holdDisconnect = true;
    setGeneration(2);
    query.release(QStringLiteral("user.entitlement.watch"),
        Json { { "schema_version", 1 }, { "changed", true }, { "generation", 2 }, { "coalesced", false }, { "access_state", "over_quota" },
            { "reason_code", "traffic" }, { "snapshot_required", true } });
    EXPECT_FALSE(shell->allows(ticket)) << "the revocation was noticed at once";
    EXPECT_EQ(disconnects, 1);
    EXPECT_TRUE(cleanups.isEmpty());
    advance(11999ms);
    EXPECT_TRUE(cleanups.isEmpty()) << "the disconnect still has time";
    EXPECT_EQ(lifecycle.activeTeardowns(), 1);
    advance(1ms);
    EXPECT_EQ(cleanups, QStringList { QStringLiteral("Access revoked: overQuota (traffic)") });
    EXPECT_EQ(lifecycle.activeTeardowns(), 0);
    EXPECT_TRUE(logs.contains(
        QStringLiteral("[EntitlementWatch] Revocation teardown incomplete: error=timeout: operation timed out, stillConnected=true")));
    advance(100ms);
    EXPECT_EQ(nodeLoads, 1) << "one coalesced refresh after the teardown";
    EXPECT_TRUE(account->refreshResult().success);
    EXPECT_EQ(shell->watch()->appliedGeneration(), 2);
}

TEST_F(ShellEntitlementWatchTest, AnInvalidSessionAtCapabilityDiscoveryLogsOut)
{
    query.failures[QStringLiteral("system.caps")]
        = std::make_exception_ptr(EncryptedHttpException(QStringLiteral("gone"), 3003, verifiedFlags()));
    const int before = lifecycle.generation();
    EXPECT_FALSE(start().allowed);
    EXPECT_EQ(logouts, 1);
    EXPECT_GT(lifecycle.generation(), before);

    query.failures[QStringLiteral("system.caps")] = std::make_exception_ptr(std::runtime_error("offline"));
    EXPECT_TRUE(start().allowed);
    EXPECT_TRUE(logs.contains(QStringLiteral("[EntitlementWatch] Capability discovery failed; using legacy refresh signals: offline")));
}

} // namespace
