// The storage-level reset of the sign-in on this device over fakes of its neighbours (the order
// of its steps, the waits, the pending sign-out, the single flights), and once over the real
// secure storage on a temporary folder.

#include "app/auth/pending_logout_revocation_exception.h"
#include "app/auth/startup_sign_in_reset.h"
#include "tests/storage/secure/secure_storage_rig.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

QString failureText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
}

class StartupSignInResetTest : public VirtualTimeTest {
protected:
    StartupSignInReset::Dependencies deps()
    {
        StartupSignInReset::Dependencies d;
        d.clock = &clock();
        d.runningSecurityInit = [this] { return securityInit; };
        d.forgetSecurityInit = [this] { calls << QStringLiteral("forget_security_init"); };
        d.storageReady = [this] {
            calls << QStringLiteral("storage_ready");
            return Future<void>::ready();
        };
        d.logoutRevocationPending = [this] { return logoutPending; };
        d.deliverLogout = [this] {
            calls << QStringLiteral("deliver_logout");
            return logoutDelivery.future();
        };
        d.invalidateSession = [this] { calls << QStringLiteral("invalidate_session"); };
        d.forgetDeviceSession = [this] { calls << QStringLiteral("forget_device_session"); };
        d.resetDeviceForLogout = [this] {
            calls << QStringLiteral("device_reset");
            return deviceReset;
        };
        d.purgeIdentitySlots = [this] {
            calls << QStringLiteral("purge");
            return purge;
        };
        d.wipeSessionKeys = [this] { calls << QStringLiteral("wipe_session_keys"); };
        d.wipeEncryptedHttp = [this] { calls << QStringLiteral("wipe_encrypted_http"); };
        d.reportDiagnostic
            = [this](const QString& reason, const Json& fields) { diagnostics << reason + QLatin1Char(' ') + compactJsonText(fields); };
        d.mark = [this](const QString& phase, const QString& detail) { marks << phase + QStringLiteral(" | ") + detail; };
        return d;
    }

    std::optional<Future<void>> securityInit;
    bool logoutPending = false;
    Completer<void> logoutDelivery;
    Future<void> deviceReset = Future<void>::ready();
    Future<QStringList> purge = Future<QStringList>::ready({});
    QStringList calls, diagnostics, marks;
};

TEST_F(StartupSignInResetTest, ACompleteResetPurgesThenWipesTheKeysHeldInMemory)
{
    StartupSignInReset reset(deps());
    const Future<StartupSignInResetResult> done = reset.reset(false);
    ASSERT_TRUE(done.isReady());
    EXPECT_EQ(done.result(), StartupSignInResetResult::complete);
    EXPECT_EQ(calls,
        (QStringList { u"storage_ready"_s, u"forget_security_init"_s, u"forget_device_session"_s, u"purge"_s, u"wipe_session_keys"_s,
            u"wipe_encrypted_http"_s, u"device_reset"_s }));
    EXPECT_EQ(diagnostics, QStringList { u"reset_local_identity {}"_s });
    EXPECT_EQ(marks, QStringList { u"security.local_identity.reset | complete"_s });
}

TEST_F(StartupSignInResetTest, LeftoverJournalsMakeItPartialAndAFailedDeviceResetIsIgnored)
{
    purge = Future<QStringList>::ready({ u"security_desktop_qr_login_operation"_s, u"security_client_mutation_operations"_s });
    deviceReset = Future<void>::failed(std::make_exception_ptr(AppError(u"test"_s, u"device reset failed"_s)));
    StartupSignInReset reset(deps());
    const Future<StartupSignInResetResult> done = reset.reset(false);
    ASSERT_TRUE(done.isReady());
    EXPECT_EQ(done.result(), StartupSignInResetResult::partial);
    EXPECT_EQ(diagnostics,
        QStringList {
            uR"(reset_local_identity {"partial":true,"leftover":["security_desktop_qr_login_operation","security_client_mutation_operations"]})"_s });
    EXPECT_EQ(marks, QStringList { u"security.local_identity.reset | partial"_s });
}

TEST_F(StartupSignInResetTest, AFailedPurgeFailsTheResetBeforeAnyKeyIsWiped)
{
    purge = Future<QStringList>::failed(
        std::make_exception_ptr(AppError(u"local_identity_reset_incomplete"_s, u"local identity reset incomplete (x: changed)"_s)));
    StartupSignInReset reset(deps());
    const Future<StartupSignInResetResult> done = reset.reset(false);
    ASSERT_TRUE(done.isReady());
    ASSERT_TRUE(done.hasError());
    EXPECT_FALSE(calls.contains(QStringLiteral("wipe_session_keys")));
    EXPECT_TRUE(marks.isEmpty());
}

TEST_F(StartupSignInResetTest, ARunningSecurityInitialisationIsAwaitedFifteenSecondsWhateverItsOutcome)
{
    // Ends failing after 10 s: the reset goes on.
    Completer<void> init;
    securityInit = init.future();
    StartupSignInReset reset(deps());
    const Future<StartupSignInResetResult> first = reset.reset(false);
    advance(10s);
    EXPECT_TRUE(calls.isEmpty());
    init.fail(std::make_exception_ptr(AppError(u"test"_s, u"bootstrap failed"_s)));
    advance(0s);
    ASSERT_TRUE(first.isReady());
    EXPECT_EQ(first.result(), StartupSignInResetResult::complete);

    // Still running at 15 s: nothing is touched.
    calls.clear();
    Completer<void> stillRunning;
    securityInit = stillRunning.future();
    const Future<StartupSignInResetResult> second = reset.reset(false);
    advance(14999ms);
    EXPECT_FALSE(second.isReady());
    advance(1ms);
    ASSERT_TRUE(second.isReady());
    EXPECT_EQ(failureText(second.error()), QStringLiteral("api_state: security initialization still running"));
    EXPECT_TRUE(calls.isEmpty());
    // The initialisation the reset stopped waiting for ends at last, while the reset exists.
    stillRunning.complete();
}

TEST_F(StartupSignInResetTest, ASignOutThatCannotBeDeliveredStopsTheResetUnlessItIsGivenUp)
{
    logoutPending = true;
    StartupSignInReset reset(deps());
    const Future<StartupSignInResetResult> refused = reset.reset(false);
    // The delivery fails: the marker stays.
    logoutDelivery.fail(std::make_exception_ptr(AppError(u"network"_s, u"no route"_s)));
    advance(0s);
    ASSERT_TRUE(refused.isReady());
    EXPECT_EQ(failureText(refused.error()), QStringLiteral("PendingLogoutRevocationException: a sign-out has not reached the server"));
    EXPECT_EQ(calls, (QStringList { u"storage_ready"_s, u"deliver_logout"_s }));

    // Accepted: a delivery that hangs for 15 s is given up and the session cache invalidated.
    calls.clear();
    logoutDelivery = Completer<void>();
    const Future<StartupSignInResetResult> accepted = reset.reset(true);
    advance(14999ms);
    EXPECT_FALSE(accepted.isReady());
    advance(1ms);
    ASSERT_TRUE(accepted.isReady());
    EXPECT_EQ(accepted.result(), StartupSignInResetResult::complete);
    EXPECT_EQ(
        calls.mid(0, 4), (QStringList { u"storage_ready"_s, u"deliver_logout"_s, u"invalidate_session"_s, u"forget_security_init"_s }));
    // The delivery that was given up on ends at last, while the reset exists.
    logoutDelivery.fail(std::make_exception_ptr(AppError(u"network"_s, u"no route"_s)));
}

TEST_F(StartupSignInResetTest, ADeliveredSignOutLetsTheResetGoOn)
{
    logoutPending = true;
    StartupSignInReset reset(deps());
    const Future<StartupSignInResetResult> done = reset.reset(false);
    logoutPending = false;
    logoutDelivery.complete();
    advance(0s);
    ASSERT_TRUE(done.isReady());
    EXPECT_EQ(done.result(), StartupSignInResetResult::complete);
    EXPECT_FALSE(calls.contains(QStringLiteral("invalidate_session")));
}

TEST_F(StartupSignInResetTest, ASecondCallerJoinsTheRunningResetAndTheRunningFlush)
{
    Completer<QStringList> held;
    purge = held.future();
    StartupSignInReset reset(deps());
    const Future<StartupSignInResetResult> first = reset.reset(false);
    const Future<StartupSignInResetResult> second = reset.reset(true);
    EXPECT_TRUE(first.sameAs(second));
    ASSERT_TRUE(reset.running());
    held.complete({});
    advance(0s);
    EXPECT_EQ(calls.count(QStringLiteral("purge")), 1);
    EXPECT_FALSE(reset.running());

    logoutPending = true;
    const Future<bool> a = reset.flushLogoutRevocation();
    const Future<bool> b = reset.flushLogoutRevocation();
    logoutPending = false;
    logoutDelivery.complete();
    advance(0s);
    EXPECT_EQ(calls.count(QStringLiteral("deliver_logout")), 1);
    ASSERT_TRUE(a.isReady() && b.isReady());
    EXPECT_TRUE(a.result());
    EXPECT_TRUE(b.result());
}

// Over the real secure storage: every identity slot leaves the file, the reset time is stored
// and the diagnostic reaches the outbox.
class StartupSignInResetStorageTest : public SecureStorageTest { };

TEST_F(StartupSignInResetStorageTest, TheResetEmptiesTheIdentitySlotsOfARealStore)
{
    const QStringList names = { u"security_client_identity_pending_operation"_s, u"security_client_identity_auth_operations"_s,
        u"security_desktop_qr_login_operation"_s, u"security_client_mutation_operations"_s, u"security_client_identity_key_bundle"_s };
    SecureStorageService& first = rig.startReady();
    Json document = file();
    for (const QString& slot : names) {
        const QString prefKey = QStringLiteral("secure_") + slot;
        document[prefKey.toStdString()] = first.seal(QStringLiteral(R"({"storage_version":2,"entries":{}})"), prefKey).toStdString();
    }
    document["theme_mode"] = "dark";
    rig.writeFile(document);
    SecureStorageService& storage = rig.startReady();

    StartupSignInReset::Dependencies d;
    d.clock = &clock();
    d.runningSecurityInit = [] { return std::nullopt; };
    d.forgetSecurityInit = [] {};
    d.storageReady = [&storage] { return storage.ready(); };
    d.logoutRevocationPending = [&storage] { return storage.logoutRevocationPending(); };
    d.deliverLogout = [] { return Future<void>::ready(); };
    d.invalidateSession = [] {};
    d.forgetDeviceSession = [] {};
    d.resetDeviceForLogout = [] { return Future<void>::ready(); };
    d.purgeIdentitySlots = [&storage] { return storage.purgeIdentitySlots(); };
    d.wipeSessionKeys = [] {};
    d.wipeEncryptedHttp = [] {};
    d.reportDiagnostic = [&storage](const QString& reason, const Json& fields) { storage.reportDiagnostic(reason, fields); };
    d.mark = [](const QString&, const QString&) {};
    StartupSignInReset reset(std::move(d));

    EXPECT_EQ(settle(reset.reset(false)), StartupSignInResetResult::complete);

    const Json after = file();
    for (const QString& slot : names)
        EXPECT_FALSE(after.contains((QStringLiteral("secure_") + slot).toStdString())) << slot.toStdString();
    EXPECT_EQ(after.at("theme_mode"), "dark");
    EXPECT_EQ(after.at("storage_meta_v1_identity_reset_at"), nowSeconds());
    EXPECT_TRUE(rig.outboxReasons().contains(QStringLiteral("reset_local_identity")));
}

} // namespace
