#include "tests/bundles/bundle_fetch_rig.h"

#include <gtest/gtest.h>

namespace {

class BundleRuntimeCoreTest : public ::testing::Test {
protected:
    BundleRuntimeCoreTest()
    {
        runtime.setSessionKeyHexProvider([] { return Future<std::optional<QString>>::ready(QStringLiteral("ab")); });
    }
    template <typename T> T run(QCoro::Task<T> task) { return awaitVirtual(time.clock, std::move(task)); }
    void engageWith(Json policy)
    {
        core.status = Json { { "running", true }, { "kill_switch_engaged", true }, { "kill_switch_policy", policy } };
        runtime.refreshStatus();
    }

    ScopedVirtualClock time;
    AppLogCapture log;
    ScriptedBundleCore core;
    BundleRuntime runtime { core.access() };
};

TEST_F(BundleRuntimeCoreTest, UserTextOfAnEngagedSwitch)
{
    EXPECT_FALSE(runtime.killSwitchMessage(false));
    runtime.setChineseTexts({ QStringLiteral("ZH-PAUSED"), QStringLiteral(" ZH-HINT"), QStringLiteral("ZH-OFF:"), false });
    engageWith(Json { { "switch_id", "s" }, { "reason_code", "ops_emergency" } });
    EXPECT_EQ(runtime.killSwitchMessage(false),
        QStringLiteral("Service paused by administrator. Please wait or contact support (ops_emergency)."));
    EXPECT_EQ(runtime.killSwitchMessage(true), QStringLiteral("ZH-PAUSED"));
    EXPECT_EQ(runtime.remoteDisabledText(),
        QStringLiteral("Remotely disabled: Service paused by administrator. Please wait or contact support (ops_emergency)."));
    engageWith(Json { { "switch_id", "s" }, { "reason_code", "" } });
    EXPECT_EQ(runtime.killSwitchMessage(false), QStringLiteral("Service paused by administrator. Please wait or contact support."));
    engageWith(Json { { "switch_id", "s" }, { "user_message", "Back at noon" } });
    runtime.markCoreUpdateRequired();
    EXPECT_EQ(runtime.killSwitchMessage(false), QStringLiteral("Back at noon Update the client core to release this policy."));
    EXPECT_EQ(runtime.killSwitchMessage(true), QStringLiteral("Back at noon ZH-HINT"));
}

TEST_F(BundleRuntimeCoreTest, LoadsAboveFiveMebibytesAreRefusedBeforeTheCore)
{
    // A JSON list of one text, 5,242,880 bytes in all.
    const QString atCap = QStringLiteral("[\"") + QString(5242880 - 4, QLatin1Char('x')) + QStringLiteral("\"]");
    EXPECT_EQ(run(runtime.loadMany(atCap)), 1) << "passed on to the core";
    core.loads.clear();
    try {
        run(runtime.loadMany(atCap + QLatin1Char('x')));
        FAIL() << "no error";
    } catch (const BundleException& error) {
        EXPECT_EQ(error.text(),
            QStringLiteral("BundleException: bundle load_many input exceeds 5 MiB cap (5242881 UTF-8 bytes; 5242881 UTF-16 units)"));
    }
    EXPECT_TRUE(core.loads.isEmpty());
}

TEST_F(BundleRuntimeCoreTest, ClientIdentityKeepsPartsUntilReplacedAndAnEmptyPartClearsIt)
{
    runtime.updateClientIdentity(QStringLiteral("t-1"), QStringLiteral("h"), QString());
    runtime.updateClientIdentity(std::nullopt, std::nullopt, std::nullopt, QStringLiteral("1.2.3.4:443"));
    runtime.updateClientIdentity(QString());
    runtime.updateClientIdentity();
    EXPECT_EQ(core.identities,
        (QStringList { QStringLiteral(R"({"auth_account_hash":"h","airport_id":"t-1"})"),
            QStringLiteral(R"({"auth_account_hash":"h","airport_id":"t-1","node_id":"1.2.3.4:443"})"),
            QStringLiteral(R"({"auth_account_hash":"h","node_id":"1.2.3.4:443"})"),
            QStringLiteral(R"({"auth_account_hash":"h","node_id":"1.2.3.4:443"})") }));
    EXPECT_EQ(runtime.resetSession(), 0);
    EXPECT_EQ(core.identities.last(), QStringLiteral("{}"));
    EXPECT_FALSE(runtime.nodeId());
}

TEST_F(BundleRuntimeCoreTest, AClearReleasesOnlyItsOwnSwitch)
{
    engageWith(Json { { "switch_id", "ks-1" }, { "sequence", 7 }, { "scope", "global" } });
    ASSERT_EQ(runtime.currentClearTarget(), (KillSwitchClearTarget { QStringLiteral("ks-1"), 7, QStringLiteral("global"), std::nullopt }));
    core.clearCode = 0;
    core.status["kill_switch_engaged"] = false; // the core's answer for another switch
    EXPECT_EQ(runtime.clearRemoteKillSwitch(QStringLiteral("ks-2"), 7), 0);
    EXPECT_TRUE(runtime.isEngaged());
    EXPECT_EQ(runtime.clearRemoteKillSwitch(QStringLiteral("ks-1"), 7), 0);
    EXPECT_FALSE(runtime.isEngaged());

    engageWith(Json { { "switch_id", "ks-1" }, { "sequence", 8 }, { "scope", "user" } });
    core.clearCode = 1;
    core.clearError = QStringLiteral(R"(remote_kill_switch_owner:{"switch_id":"ks-o","sequence":3,"scope":"node","scope_value":"n:1"})");
    EXPECT_EQ(runtime.clearRemoteKillSwitch(QStringLiteral("ks-1"), 8), 1);
    EXPECT_EQ(runtime.clearOwnerFromLastError(),
        (KillSwitchClearTarget { QStringLiteral("ks-o"), 3, QStringLiteral("node"), QStringLiteral("n:1") }));
    core.clearError = QStringLiteral(R"(remote_kill_switch_owner:{"switch_id":"ks-o","sequence":0,"scope":"node"})");
    runtime.clearRemoteKillSwitch(QStringLiteral("ks-1"), 8);
    EXPECT_FALSE(runtime.clearOwnerFromLastError());
    runtime.acknowledgeClear(QStringLiteral("ks-1"), 9);
    EXPECT_TRUE(runtime.isEngaged());
    runtime.acknowledgeClear(QStringLiteral("ks-1"), 8);
    EXPECT_FALSE(runtime.isEngaged());
}

TEST_F(BundleRuntimeCoreTest, CoreErrorsAreRedactedInTheLog)
{
    core.loadCode = -4;
    core.loadError = QStringLiteral("upstream user@example.com at 203.0.113.7 refused");
    run(runtime.loadMany(QStringLiteral(R"([{"bundle_id":"b"}])")));
    EXPECT_EQ(log.count(QStringLiteral("[BundleRuntime] loadMany failed: rc=-4 last_error=")), 1);
    EXPECT_EQ(log.count(QStringLiteral("user@example.com")), 0);
    EXPECT_EQ(log.count(QStringLiteral("203.0.113.7")), 0);
}

} // namespace
