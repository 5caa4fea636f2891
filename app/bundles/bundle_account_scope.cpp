#include "app/bundles/bundle_account_scope.h"

#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/storage/account_id.h"

QCoro::Task<void> BundleAccountScope::bindSignedInAccount(
    std::optional<QString> accountId, QString airportId, std::function<bool()> signOutRunning)
{
    try {
        QString airport = airportId.trimmed();
        if (airport.isEmpty())
            airport = QStringLiteral("AIRPORT_3B71E9D04A62");
        if (!accountId) {
            consolePrint(QStringLiteral("[AuthGate] Bundle runtime scope unavailable: authenticated account or airport is missing"));
            co_return;
        }
        // The account hash that keys every per-account bundle state and that the core matches
        // "user" kill switches against.
        const QString hash = authAccountHash(*accountId);
        updateClientIdentity(airport, hash, QString());
        if (bindAccountScope(airport, hash)) {
            auto cursor = restoreCursor();
            co_await std::move(cursor);
        }
        if (!signOutRunning() && hasBoundScope()) {
            restoreSessionKey();
            startFetcher();
        }
    } catch (...) {
        consolePrint(QStringLiteral("[AuthGate] Failed to initialize authenticated bundle runtime (non-fatal): ")
            + describeException(std::current_exception()));
    }
}

QCoro::Task<void> BundleAccountScope::releaseForSignOut()
{
    try {
        auto stopping = stopFetcher();
        co_await std::move(stopping);
    } catch (...) {
        consolePrint(
            QStringLiteral("[AuthGate] Failed to stop bundle runtime fetcher on logout: ") + describeException(std::current_exception()));
    }
    resetScope();
}
