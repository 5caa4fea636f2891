#pragma once

// What sign-in and sign-out ask of the config bundles for the signed-in account: the bundle
// runtime's client identity and session, and the bundle fetcher's account scope and fetch loop.
// The config bundles implement it.
//
// Main thread.

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <optional>

class BundleAccountScope {
public:
    virtual ~BundleAccountScope() = default;

    // BundleRuntime.updateClientIdentity: the non-empty parts are stored, an empty one clears
    // its part.
    virtual void updateClientIdentity(const QString& airportId, const QString& accountHash, const QString& email) = 0;
    // BundleFetcher.bindAccountScope: false when no scope was bound.
    virtual bool bindAccountScope(const QString& airportId, const QString& accountHash) = 0;
    virtual bool hasBoundScope() const = 0;
    // BundleFetcher.restoreCursor: the persisted cursor of the bound scope.
    virtual QCoro::Task<void> restoreCursor() = 0;
    // BundleRuntime.restoreSessionKey and BundleFetcher.start; nobody waits for them.
    virtual void restoreSessionKey() = 0;
    virtual void startFetcher() = 0;
    // BundleFetcher.stop and cleanupOnLogout; may fail.
    virtual QCoro::Task<void> stopFetcher() = 0;
    // BundleFetcher.resetScope.
    virtual void resetScope() = 0;
    // BundleRuntime.resetSession: no session key and an empty client identity; may fail.
    virtual QCoro::Task<void> resetSession() = 0;

    // A signed-in account: the runtime gets the account's client identity and the fetcher its
    // scope, cursor and loop. No account id: nothing is bound. An empty tenant is the built-in
    // one. signOutRunning is asked once the cursor is restored: a sign-out that began
    // meanwhile must not find the loop running for the old account. Never fails.
    QCoro::Task<void> bindSignedInAccount(std::optional<QString> accountId, QString airportId, std::function<bool()> signOutRunning);
    // The sign-out: the loop stops (a failure is logged, the sign-out goes on) and the scope
    // is dropped.
    QCoro::Task<void> releaseForSignOut();
};
