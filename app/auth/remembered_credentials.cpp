#include "app/auth/remembered_credentials.h"

#include "app/api/secure_storage_access.h"
#include "app/auth/remembered_credentials_error.h"
#include "app/storage/process_preferences.h"

namespace {

const QString kRememberMe = QStringLiteral("remember_me");
const QString kRememberEmail = QStringLiteral("remember_email");
const QString kPasswordUnavailable = QStringLiteral("remember_password_unavailable");
const QString kOldPassword = QStringLiteral("remember_password");
const QString kSecurePassword = QStringLiteral("auth_remembered_password");

// A write or removal that did not report success.
void expectSaved(bool saved)
{
    if (!saved)
        throw RememberedCredentialsError();
}

} // namespace

RememberedCredentials& RememberedCredentials::instance()
{
    static RememberedCredentials credentials({ ProcessPreferences::source(), &SecureStorageAccess::production() });
    return credentials;
}

RememberedCredentials::RememberedCredentials(Dependencies deps)
    : m_deps(std::move(deps))
{
}

Future<std::optional<RememberedLogin>> RememberedCredentials::load()
{
    return m_tail.run<std::optional<RememberedLogin>>(
        std::function<QCoro::Task<std::optional<RememberedLogin>>()>([this] { return doLoad(); }));
}

Future<void> RememberedCredentials::save(QString email, QString password, bool remember)
{
    return m_tail.run<void>(
        std::function<QCoro::Task<void>()>([this, email, password, remember] { return doSave(email, password, remember); }));
}

Future<void> RememberedCredentials::invalidatePassword(std::function<bool()> stillCurrent)
{
    return m_tail.run<void>(std::function<QCoro::Task<void>()>([this, stillCurrent] { return doInvalidate(stillCurrent); }));
}

QCoro::Task<std::shared_ptr<PreferencesStore>> RememberedCredentials::obtain()
{
    if (!m_deps.preferences)
        throw RememberedCredentialsError();
    std::shared_ptr<PreferencesStore> prefs = co_await m_deps.preferences();
    if (!prefs)
        throw RememberedCredentialsError();
    co_return prefs;
}

bool RememberedCredentials::secureNameStored(PreferencesStore& prefs) const
{
    return prefs.contains(QStringLiteral("secure_") + kSecurePassword);
}

QCoro::Task<std::optional<RememberedLogin>> RememberedCredentials::doLoad()
{
    if (m_blocked)
        co_return std::nullopt;
    RememberedLogin login;
    try {
        std::shared_ptr<PreferencesStore> prefs = co_await obtain();
        co_await prefs->reload();
        if (prefs->getBool(kRememberMe) != true)
            co_return std::nullopt;
        login.email = prefs->getString(kRememberEmail).value_or(QString());
        if (prefs->getBool(kPasswordUnavailable) == true)
            co_return login;
    } catch (...) {
        m_blocked = true;
        co_return std::nullopt;
    }
    // A secure storage that cannot give the password yet leaves the address alone.
    try {
        if (m_deps.storage)
            login.password = co_await m_deps.storage->read(kSecurePassword);
    } catch (...) {
        login.password.reset();
    }
    co_return login;
}

QCoro::Task<void> RememberedCredentials::setBoolVerified(PreferencesStore& prefs, QString key, bool value)
{
    expectSaved(co_await prefs.setBool(key, value));
    co_await prefs.reload();
    if (prefs.getBool(key) != value)
        throw RememberedCredentialsError();
}

QCoro::Task<void> RememberedCredentials::doSave(QString email, QString password, bool remember)
{
    m_blocked = true;
    std::shared_ptr<PreferencesStore> prefs;
    try {
        prefs = co_await obtain();
        // From here on a crash leaves nothing remembered.
        co_await setBoolVerified(*prefs, kRememberMe, false);
        if (!remember) {
            expectSaved(co_await prefs->remove(kRememberEmail));
            if (m_deps.storage)
                co_await m_deps.storage->remove(kSecurePassword);
            expectSaved(co_await prefs->remove(kOldPassword));
            co_await prefs->reload();
            if (prefs->contains(kRememberEmail) || prefs->contains(kOldPassword) || secureNameStored(*prefs))
                throw RememberedCredentialsError();
            m_blocked = false;
            co_return;
        }
        const QString trimmed = email.trimmed();
        expectSaved(co_await prefs->setString(kRememberEmail, trimmed));
        co_await prefs->reload();
        if (prefs->getString(kRememberEmail) != trimmed)
            throw RememberedCredentialsError();
        if (!m_deps.storage)
            throw RememberedCredentialsError();
        co_await m_deps.storage->write(kSecurePassword, password);
        co_await prefs->reload();
        // A write the store dropped (while locked, say) shows up here.
        const std::optional<QString> readBack = co_await m_deps.storage->read(kSecurePassword);
        if (readBack != password)
            throw RememberedCredentialsError();
        expectSaved(co_await prefs->remove(kOldPassword));
        co_await setBoolVerified(*prefs, kPasswordUnavailable, false);
        // Last: only now does a load see the new login.
        co_await setBoolVerified(*prefs, kRememberMe, true);
        m_blocked = false;
        co_return;
    } catch (...) {
    }
    m_blocked = !(co_await turnOffRememberMe(prefs));
    throw RememberedCredentialsError();
}

QCoro::Task<void> RememberedCredentials::doInvalidate(std::function<bool()> stillCurrent)
{
    if (!stillCurrent || !stillCurrent())
        co_return;
    m_blocked = true;
    std::shared_ptr<PreferencesStore> prefs;
    try {
        prefs = co_await obtain();
        // The flag first: a failure below still keeps the password from being offered.
        co_await setBoolVerified(*prefs, kPasswordUnavailable, true);
        if (m_deps.storage)
            co_await m_deps.storage->remove(kSecurePassword);
        expectSaved(co_await prefs->remove(kOldPassword));
        co_await prefs->reload();
        if (secureNameStored(*prefs) || prefs->contains(kOldPassword))
            throw RememberedCredentialsError();
        m_blocked = false;
        co_return;
    } catch (...) {
    }
    m_blocked = !(co_await markPasswordUnavailable(prefs));
    throw RememberedCredentialsError();
}

QCoro::Task<bool> RememberedCredentials::turnOffRememberMe(std::shared_ptr<PreferencesStore> prefs)
{
    if (!prefs)
        co_return false;
    try {
        co_await prefs->setBool(kRememberMe, false);
        co_await prefs->reload();
        co_return prefs->getBool(kRememberMe) == false;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<bool> RememberedCredentials::markPasswordUnavailable(std::shared_ptr<PreferencesStore> prefs)
{
    if (prefs) {
        try {
            co_await prefs->setBool(kPasswordUnavailable, true);
            co_await prefs->reload();
            if (prefs->getBool(kPasswordUnavailable) == true)
                co_return true;
        } catch (...) {
        }
    }
    co_return co_await turnOffRememberMe(prefs);
}
