#pragma once

// The storage-level reset of the sign-in on this device: after the security initialisation
// and secure storage have settled, a pending sign-out is delivered first (or, when the caller
// accepts it, given up), the device session is forgotten, every identity slot is purged and
// the session keys held in memory are wiped. Orders and settings stay. One reset runs per
// process: a second caller joins the running one; the sign-out flush is a single flight too.
//
// Main thread. Neighbours come in through Dependencies; start-up wires the process's one.

#include "app/auth/startup_sign_in_reset_result.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class StartupSignInReset {
public:
    static constexpr Duration securityInitWait = std::chrono::seconds(15);
    static constexpr Duration logoutFlushWait = std::chrono::seconds(15);

    struct Dependencies {
        Clock* clock = nullptr;
        // The security initialisation in progress (its outcome does not matter), or none;
        // forgetSecurityInit drops its finished run so the next start-up runs it again.
        std::function<std::optional<Future<void>>()> runningSecurityInit;
        std::function<void()> forgetSecurityInit;
        // SecureStorageService.ready and its logout-revocation marker.
        std::function<Future<void>()> storageReady;
        std::function<bool()> logoutRevocationPending;
        // The identity-bound "auth.logout" of the current session generation.
        std::function<Future<void>()> deliverLogout;
        // SessionCache.invalidate.
        std::function<void()> invalidateSession;
        // DeviceManager.forgetSession and .resetForLogout.
        std::function<void()> forgetDeviceSession;
        std::function<Future<void>()> resetDeviceForLogout;
        // SecureStorageService.purgeIdentitySlots: the slots left.
        std::function<Future<QStringList>()> purgeIdentitySlots;
        // KeyManager.wipeSessionKeyMaterial and EncryptedHttp.wipe.
        std::function<void()> wipeSessionKeys;
        std::function<void()> wipeEncryptedHttp;
        std::function<void(const QString& reason, const Json& fields)> reportDiagnostic;
        std::function<void(const QString& phase, const QString& detail)> mark;
    };

    explicit StartupSignInReset(Dependencies deps);

    // Fails with PendingLogoutRevocationException when a sign-out could not be delivered and
    // acceptLostLogout is false, and with the purge's or the wait's state error.
    Future<StartupSignInResetResult> reset(bool acceptLostLogout);
    // The reset in progress, or none.
    std::optional<Future<StartupSignInResetResult>> running() const;
    // Delivers a pending sign-out, waiting at most 15 s; true when none is pending afterwards.
    Future<bool> flushLogoutRevocation();

private:
    QCoro::Task<StartupSignInResetResult> run(bool acceptLostLogout);
    QCoro::Task<bool> flush();
    bool flushRunning() const { return m_flush && !m_flush->isReady(); }

    Dependencies m_deps;
    std::optional<Future<StartupSignInResetResult>> m_running;
    std::optional<Future<void>> m_flush;
};
