/*
 * Carries out the settings dialogs' writes as coroutines that undo their own steps. The two-step
 * saves note the old values first, write, and hold the failure that calls for an undo in an
 * exception pointer; they then write the old values back and rethrow it. Errors met while undoing
 * are logged or dropped, so the caller gets the original one. The single-step writes only turn a
 * false result into SettingsWriteError.
 */
#include "app/presenters/settings/settings_writes.h"

#include "app/log/secure_logger.h"
#include "app/runtime/exception_message.h"
#include "app/storage/settings_keys.h"
#include "app/storage/settings_service.h"
#include "app/system_net/lan/lan_proxy_credential_store.h"
#include "app/system_net/secure_value_store.h"

namespace {

const QString kLog = QStringLiteral("[SettingsPage] ");

// Puts the stored port pair back; a pair that was not stored explicitly goes back to the
// defaults (the effective ports then are what they were).
QCoro::Task<void> restorePorts(SettingsService& settings, std::optional<qint64> socks, std::optional<qint64> http)
{
    try {
        // Ports 1080 and 1081 are written back as a pair. A pair with one half missing, or with
        // both ports equal, goes straight to the reset, as does one whose write reports false.
        if (socks && http && *socks != *http) {
            const bool restored = co_await settings.setLocalProxyPorts(int(*socks), int(*http));
            if (restored)
                co_return;
        }
        co_await settings.resetLocalProxyPorts();
    } catch (...) {
        // Swallowed here, because the caller still has to rethrow the failure that started the
        // undo.
        appLog(kLog + QStringLiteral("restoring the previous ports failed: ") + describeException(std::current_exception()));
    }
}

// A secret that did not exist before is removed rather than written empty, so a later read finds
// it absent again. Name and value are taken by copy, as the coroutine uses them across its
// suspension.
QCoro::Task<void> restoreSecret(SecureValueStore& secrets, QString name, std::optional<QString> value)
{
    if (value)
        co_await secrets.write(name, *value);
    else
        co_await secrets.remove(name);
}

} // namespace

// Both the ports and the switch are undone on failure. The settings are held by reference across
// the awaits, so they must outlive the task.
QCoro::Task<void> saveLocalProxyPorts(SettingsService& settings, int socksPort, int httpPort, bool socksEnabled)
{
    // The raw stored values, read before the first write: nullopt records that a port was not
    // stored, which the effective port would hide.
    const std::optional<qint64> oldSocks = settings.readInt(SettingsKeys::localSocksPort.key());
    const std::optional<qint64> oldHttp = settings.readInt(SettingsKeys::localHttpPort.key());
    const bool oldSocksEnabled = settings.socksProxyEnabled();
    const bool portsStored = co_await settings.setLocalProxyPorts(socksPort, httpPort);
    std::exception_ptr failure;
    if (!portsStored)
        failure = std::make_exception_ptr(SettingsWriteError(SettingsKeys::localHttpPort.key()));
    if (!failure && socksEnabled != settings.socksProxyEnabled()) {
        try {
            const bool switchStored = co_await settings.setSocksProxyEnabled(socksEnabled);
            if (!switchStored)
                throw SettingsWriteError(SettingsKeys::enableSocksProxy.key());
        } catch (...) {
            // The failure is only noted here, since co_await is not allowed inside a catch handler
            // and the undo has to await.
            failure = std::current_exception();
        }
    }
    if (failure) {
        co_await restorePorts(settings, oldSocks, oldHttp);
        // A switch write that was not persisted still holds for the session: put it back too.
        if (settings.socksProxyEnabled() != oldSocksEnabled) {
            try {
                // An error here is dropped in favour of the failure rethrown below.
                co_await settings.setSocksProxyEnabled(oldSocksEnabled);
            } catch (...) {
            }
        }
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> resetLocalProxyPorts(SettingsService& settings)
{
    const bool reset = co_await settings.resetLocalProxyPorts();
    if (!reset)
        throw SettingsWriteError(SettingsKeys::localSocksPort.key());
}

QCoro::Task<void> saveLanExposure(
    SettingsService& settings, SecureValueStore& secrets, bool enabled, std::optional<LanProxyCredentials> newCredentials)
{
    const QString userName = QString::fromLatin1(LanProxyCredentialStore::kUserName);
    const QString passName = QString::fromLatin1(LanProxyCredentialStore::kPassName);
    const bool oldEnabled = settings.lanProxyEnabled();
    std::optional<QString> oldUser;
    std::optional<QString> oldPass;
    // The old secrets must be read before save() overwrites them. Without new credentials the
    // secure store is neither written nor restored.
    if (newCredentials) {
        oldUser = co_await secrets.read(userName);
        oldPass = co_await secrets.read(passName);
        LanProxyCredentialStore store(secrets);
        co_await store.save(newCredentials->user, newCredentials->pass);
    }
    std::exception_ptr failure;
    try {
        // The switch is written after the credentials, so exposure is not turned on before the new
        // ones are stored.
        const bool stored = co_await settings.setLanProxyEnabled(enabled);
        if (!stored)
            throw SettingsWriteError(SettingsKeys::lanProxyEnabled.key());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    // The undo runs in reverse order, switch first and credentials second. The switch is written
    // only if its value really moved.
    if (settings.lanProxyEnabled() != oldEnabled) {
        try {
            co_await settings.setLanProxyEnabled(oldEnabled);
        } catch (...) {
        }
    }
    if (newCredentials) {
        try {
            co_await restoreSecret(secrets, userName, oldUser);
            co_await restoreSecret(secrets, passName, oldPass);
        } catch (...) {
            appLog(kLog + QStringLiteral("restoring the previous LAN credentials failed: ") + describeException(std::current_exception()));
        }
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> saveCustomDnsServers(SettingsService& settings, QStringList servers)
{
    const bool stored = co_await settings.setCustomDnsServers(servers);
    if (!stored)
        throw SettingsWriteError(SettingsKeys::customDnsServers.key());
}
