/*
 * Keeps the API token, the API authentication data and the panel cookie in secure storage, and
 * passes the session token to the key manager. The first two are also remembered in state shared
 * by all instances in the process. Reading one of the three from storage first runs a one-time
 * migration that moves older values out of the plain preferences. Writing one goes through
 * writeValue(), which deletes both copies when there is no value.
 */
#include "app/api/api_config.h"

#include "app/api/key_manager_access.h"
#include "app/api/secure_storage_access.h"
#include "app/api/session_cache_access.h"
#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/storage/process_preferences.h"

namespace {

struct Shared {
    std::optional<QString> apiAuthData;
    std::optional<QString> apiToken;
    bool migrated = false;
    std::shared_ptr<PreferencesStore> preferences;
};

Shared& shared()
{
    static Shared state;
    return state;
}

const QString kApiToken = QStringLiteral("auth_api_token");
const QString kApiAuthData = QStringLiteral("auth_api_auth_data");
const QString kPanelCookie = QStringLiteral("auth_panel_cookie");

} // namespace

ApiConfig::ApiConfig()
    : ApiConfig([] {
        Dependencies deps;
        deps.storage = &SecureStorageAccess::production();
        deps.keys = &KeyManagerAccess::production();
        deps.sessions = &SessionCacheAccess::production();
        deps.preferences = ProcessPreferences::source();
        return deps;
    }())
{
}

ApiConfig::ApiConfig(Dependencies deps)
    : m_deps(std::move(deps))
{
}

// After this the next read from storage runs the migration again and opens the preferences anew.
void ApiConfig::resetSharedState()
{
    shared() = Shared {};
}

QCoro::Task<std::shared_ptr<PreferencesStore>> ApiConfig::preferences()
{
    // Opened once per process; the handle is kept.
    if (!shared().preferences)
        shared().preferences = co_await m_deps.preferences();
    co_return std::shared_ptr<PreferencesStore>(shared().preferences);
}

QCoro::Task<void> ApiConfig::migrate()
{
    if (shared().migrated)
        co_return;
    // Set before the first await so that a second caller does not start the same work. An error
    // leaves it set, so the migration is tried again only after resetSharedState() or a restart.
    shared().migrated = true;
    try {
        const std::shared_ptr<PreferencesStore> prefs = co_await preferences();
        const std::optional<QString> secure = co_await m_deps.storage->read(kApiToken);
        // Decides only whether progress is printed; each old key below is handled on its own.
        const bool announced = !secure && prefs->contains(QStringLiteral("api_token"));
        if (announced)
            consolePrint(QStringLiteral("[ApiConfig] Migrating auth data to secure storage..."));
        const std::pair<const char*, QString> pairs[]
            = { { "api_token", kApiToken }, { "api_auth_data", kApiAuthData }, { "panel_cookie", kPanelCookie } };
        for (const auto& [legacy, name] : pairs) {
            const QString key = QString::fromLatin1(legacy);
            if (!prefs->contains(key))
                continue;
            const std::optional<PreferenceValue> old = prefs->value(key);
            const QString* text = old ? std::get_if<QString>(&*old) : nullptr;
            // A value moves unless secure storage already holds one under its name; either
            // way the plain copy does not stay in the preferences file.
            if (text && !text->isEmpty() && !(co_await m_deps.storage->read(name)))
                co_await m_deps.storage->write(name, *text);
            // Comes after the write: if that throws, the plain copy is still there. Empty and
            // non-text values are removed without being stored.
            co_await prefs->remove(key);
        }
        if (announced)
            consolePrint(QStringLiteral("[ApiConfig] Migration completed"));
    } catch (...) {
        consolePrint(QStringLiteral("[ApiConfig] Migration error: ") + describeException(std::current_exception()));
    }
}

QCoro::Task<std::optional<QString>> ApiConfig::readSessionToken()
{
    co_return co_await m_deps.keys->sessionToken();
}

QCoro::Task<void> ApiConfig::writeSessionToken(std::optional<QString> token)
{
    // Without a token the first argument is true and the token itself is passed empty; the session
    // cache's present generation goes along.
    co_await m_deps.keys->commitSessionBundle(!token, m_deps.sessions->generation(), token);
}

QCoro::Task<std::optional<QString>> ApiConfig::readPanelCookie()
{
    co_await migrate();
    co_return co_await m_deps.storage->read(kPanelCookie);
}

// A missing or empty value removes the secure entry and the old preference too, or migrate() could
// later move the old one back.
QCoro::Task<void> ApiConfig::writeValue(QString secureName, QString legacyKey, std::optional<QString> value)
{
    if (value && !value->isEmpty()) {
        co_await m_deps.storage->write(secureName, *value);
        co_return;
    }
    co_await m_deps.storage->remove(secureName);
    const std::shared_ptr<PreferencesStore> prefs = co_await preferences();
    co_await prefs->remove(legacyKey);
}

QCoro::Task<void> ApiConfig::writePanelCookie(std::optional<QString> value)
{
    co_await writeValue(kPanelCookie, QStringLiteral("panel_cookie"), std::move(value));
}

QCoro::Task<std::optional<QString>> ApiConfig::readApiAuthData()
{
    // Only a value is remembered: while nothing is stored, each call asks storage again.
    if (shared().apiAuthData)
        co_return std::optional<QString>(shared().apiAuthData);
    co_await migrate();
    shared().apiAuthData = co_await m_deps.storage->read(kApiAuthData);
    co_return std::optional<QString>(shared().apiAuthData);
}

QCoro::Task<void> ApiConfig::writeApiAuthData(std::optional<QString> value)
{
    shared().apiAuthData = value;
    co_await writeValue(kApiAuthData, QStringLiteral("api_auth_data"), std::move(value));
}

QCoro::Task<std::optional<QString>> ApiConfig::readApiToken()
{
    if (shared().apiToken)
        co_return std::optional<QString>(shared().apiToken);
    co_await migrate();
    shared().apiToken = co_await m_deps.storage->read(kApiToken);
    co_return std::optional<QString>(shared().apiToken);
}

QCoro::Task<void> ApiConfig::writeApiToken(std::optional<QString> value)
{
    // As in writeApiAuthData(), the shared copy is set before the await, so a read during the
    // storage write already gets the new value.
    shared().apiToken = value;
    co_await writeValue(kApiToken, QStringLiteral("api_token"), std::move(value));
}
