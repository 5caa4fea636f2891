// The desktop QR panel over the process's services.

#include "app/api/airport_service.h"
#include "app/auth/auth_neighbours.h"
#include "app/auth/auth_session_access.h"
#include "app/auth/qr/desktop_qr_login_service.h"
#include "app/auth/qr/screens/desktop_qr_panel.h"
#include "app/identity/device_manager.h"
#include "app/identity/key_manager.h"
#include "app/runtime/spawn.h"

namespace {

QCoro::Task<void> ensureKey()
{
    co_await KeyManager::instance().getKey();
}

QCoro::Task<void> commitToken(qint64 generation, QString token, QString accountId)
{
    KeyManager::SessionCommit commit;
    commit.clearRefreshCredential = true;
    commit.generation = generation;
    commit.sessionToken = token;
    commit.accountOwner = accountId;
    co_await KeyManager::instance().commitSessionBundle(commit);
}

// A cancelled login's session leaves the bundle again (no token), for the new generation.
QCoro::Task<void> revoke(qint64 generation)
{
    KeyManager::SessionCommit commit;
    commit.clearRefreshCredential = true;
    commit.generation = generation;
    try {
        co_await KeyManager::instance().commitSessionBundle(commit);
    } catch (...) {
        // Background revocation: its failure is not the user's to see.
    }
}

QCoro::Task<void> releaseUser(QString accountId)
{
    try {
        co_await DeviceManager::instance().releaseUser(accountId);
    } catch (...) {
        // As above: the device manager forgets the account at its next binding anyway.
    }
}

QCoro::Task<void> refreshQuietly()
{
    try {
        co_await AirportService::instance().refresh();
    } catch (...) {
        // The configuration refresh after a QR login is best effort.
    }
}

} // namespace

DesktopQrPanel::Neighbours DesktopQrPanel::productionNeighbours()
{
    Neighbours n;
    n.service = std::make_shared<DesktopQrLoginService>(DesktopQrLoginService::productionDependencies());
    n.airportId = [] { return AirportService::instance().airportId(); };
    n.configGeneration = [] { return AirportService::instance().bootstrapGeneration(); };
    n.sessionGeneration = [] { return AuthSessionAccess::production().generation(); };
    n.invalidateSession = [] { return AuthSessionAccess::production().invalidate(); };
    n.ensureKey = &ensureKey;
    n.applyIdentity = &commitToken;
    n.clearNodeCache = [] { return AuthNeighbours::production().clearNodeCache(false); };
    n.putUserInfo = [](const Json& user, qint64 generation) { return AuthSessionAccess::production().putUserInfo(user, generation); };
    n.bindUser = [](QString accountId, std::function<bool()> stillValid) {
        return DeviceManager::instance().bindUserIfStillValid(std::move(accountId), std::move(stillValid));
    };
    n.releaseUser
        = [](QString accountId) { spawn(releaseUser(std::move(accountId)), QStringLiteral("QR login: release provisional user")); };
    n.revokeLogin = [](qint64 generation) { spawn(revoke(generation), QStringLiteral("QR login: revoke cancelled login")); };
    n.refreshAirport = [] { spawn(refreshQuietly(), QStringLiteral("QR login: airport refresh")); };
    return n;
}
