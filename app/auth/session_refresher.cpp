/*
 * Runs one refresh of the signed-in session, from loading its identifiers to handling a rejection.
 * refresh() loads an Attempt, turns it into a key, checks the routing and the stored time of the
 * last try, writes the new time and only then sends. The same key guards m_inFlight and names the
 * preference. Because a co_await can let other main-thread work run, current() is asked again
 * along the way, and a changed session ends the run early.
 */
#include "app/auth/session_refresher.h"

#include "app/api/airport_config.h"
#include "app/api/airport_service.h"
#include "app/api/provider_api_selection.h"
#include "app/api/query_client.h"
#include "app/api/secure_storage_access.h"
#include "app/auth/auth_gate.h"
#include "app/auth/auth_session_access.h"
#include "app/identity/key_manager.h"
#include "app/platform/crypto.h"
#include "app/storage/process_preferences.h"
#include "app/transport/encrypted_http_errors.h"

namespace {

QCoro::Task<std::optional<SessionRefresher::Attempt>> loadProductionAttempt()
{
    const QString airport = AirportService::instance().airportId();
    const qint64 generation = AuthSessionAccess::production().generation();
    auto readToken = KeyManager::instance().sessionToken();
    const std::optional<QString> token = co_await std::move(readToken);
    auto readDevice = SecureStorageAccess::production().read(QStringLiteral("device_id"));
    const std::optional<QString> device = co_await std::move(readDevice);
    // Both reads can suspend, so the airport and the generation are compared with their values
    // from before; a switch in between could otherwise pair one session's token with another's
    // data.
    if (!token || !device || AirportService::instance().airportId() != airport
        || AuthSessionAccess::production().generation() != generation)
        co_return std::nullopt;
    co_return SessionRefresher::Attempt { airport, *device, *token, generation };
}

} // namespace

SessionRefresher& SessionRefresher::instance()
{
    // Never destroyed: a refresh still in flight at exit resumes while statics are torn down.
    static SessionRefresher* refresher = new SessionRefresher([] {
        Dependencies deps;
        deps.loadAttempt = [] { return loadProductionAttempt(); };
        deps.loadSelection = [](const Attempt&) -> std::optional<Json> {
            const std::optional<AirportConfig>& config = AirportService::instance().config();
            return config ? config->providerApiSelection : std::nullopt;
        };
        deps.send = [](Attempt) { return QueryClient::instance().query(QStringLiteral("session.refresh"), Json::object()); };
        deps.preferences = ProcessPreferences::source();
        deps.clock = &Clock::instance();
        return deps;
    }());
    return *refresher;
}

SessionRefresher::SessionRefresher(Dependencies deps)
    : m_deps(std::move(deps))
{
}

QString SessionRefresher::attemptKey(const Attempt& attempt)
{
    // A JSON array keeps the borders between the parts, so "a", "bc" and "ab", "c" give different
    // keys; the generation is left out and does not change the key.
    const Json triple = Json::array({ toJson(attempt.airportId), toJson(attempt.deviceId), toJson(attempt.sessionToken) });
    return QStringLiteral("session_refresh_attempt_v1_") + Crypto::hex(Crypto::sha256(compactJsonText(triple).toUtf8()));
}

QCoro::Task<void> SessionRefresher::refresh(std::function<bool()> current, std::function<QCoro::Task<void>()> onRejected)
{
    if (!current())
        co_return;
    std::optional<Attempt> attempt;
    try {
        auto load = m_deps.loadAttempt();
        attempt = co_await std::move(load);
    } catch (...) {
        co_return;
    }
    if (!attempt || attempt->airportId.isEmpty() || attempt->deviceId.isEmpty() || attempt->sessionToken.isEmpty() || !current())
        co_return;
    const QString key = attemptKey(*attempt);
    // No wait lies between this test and the insert, so a second call for the same session cannot
    // slip in; each exit below has to remove the key again.
    if (m_inFlight.contains(key))
        co_return;
    m_inFlight.insert(key);
    // C++ allows no co_await inside a catch block, so the verdict is carried out of it in this
    // flag.
    bool rejected = false;
    try {
        const std::optional<Json> selection = m_deps.loadSelection(*attempt);
        if (!ProviderApiSelection::shouldRouteAsV3Mutation(QStringLiteral("session.refresh"), selection) || !current()) {
            m_inFlight.remove(key);
            co_return;
        }
        const Future<std::shared_ptr<PreferencesStore>> opened = m_deps.preferences();
        const std::shared_ptr<PreferencesStore> prefs = co_await opened;
        if (!current()) {
            m_inFlight.remove(key);
            co_return;
        }
        const qint64 now = m_deps.clock->wallNowMs();
        const std::optional<qint64> last = prefs->getInt(key);
        // 12 hours are 43,200,000 ms: a last attempt 43,199,999 ms ago ends the run here, one
        // exactly 43,200,000 ms ago lets it go on.
        if (last && now - *last < std::chrono::duration_cast<std::chrono::milliseconds>(interval).count()) {
            m_inFlight.remove(key);
            co_return;
        }
        // Written before the send, so an attempt that fails also counts towards the interval; if
        // the time can't be stored, nothing is sent.
        const Future<bool> stored = prefs->setInt(key, now);
        if (!co_await stored) {
            m_inFlight.remove(key);
            co_return;
        }
        if (!current()) {
            // The session changed meanwhile: its successor is not to be delayed.
            const Future<bool> removed = prefs->remove(key);
            co_await removed;
            m_inFlight.remove(key);
            co_return;
        }
        try {
            auto send = m_deps.send(*attempt);
            co_await std::move(send);
        } catch (...) {
            // A rejection needs both tests to hold: an invalid-session error of another type, or
            // with another service code, leaves the flag false.
            rejected = AuthGate::isAuthInvalidError(std::current_exception());
            try {
                std::rethrow_exception(std::current_exception());
            } catch (const EncryptedHttpException& e) {
                rejected = rejected && e.serviceCode() == 2002;
            } catch (...) {
                rejected = false;
            }
        }
    } catch (...) {
        // A failed step ends the refresh quietly.
    }
    // Released before the callback, so the key isn't held while the rejection is handled.
    m_inFlight.remove(key);
    if (rejected && current() && onRejected) {
        auto handled = onRejected();
        co_await std::move(handled);
    }
}
