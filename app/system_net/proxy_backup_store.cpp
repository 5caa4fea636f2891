#include "app/system_net/proxy_backup_store.h"

#include "app/log/error_journal.h"
#include "app/log/secure_logger.h"
#include "app/runtime/spawn.h"
#include "app/system_net/system_net_errors.h"

namespace {

const QString kProxyBackupStoreLog = QStringLiteral("[SystemRoute] ");
const QString kJournal = QStringLiteral("proxy-restore");

} // namespace

ProxyBackupStore::ProxyBackupStore(SecureValueStore& store, JournalSink journal)
    : m_store(store)
    , m_journal(std::move(journal))
{
}

void ProxyBackupStore::journal(const QString& category, const QString& message) const
{
    if (m_journal)
        m_journal(category, message);
    else
        spawn(ErrorJournal::instance().append(category, message), QStringLiteral("error journal append"));
}

QCoro::Task<bool> ProxyBackupStore::readMarker(QString key)
{
    try {
        const std::optional<QString> marker = co_await m_store.read(key);
        co_return marker == QStringLiteral("1");
    } catch (const std::exception& error) {
        appLog(kProxyBackupStoreLog + QStringLiteral("Failed to read backup marker ") + key + QStringLiteral(": ")
            + systemNetErrorText(error));
    }
    co_return false;
}

QCoro::Task<void> ProxyBackupStore::store(QString markerKey, QString prefix, QList<std::pair<QString, QString>> values)
{
    for (const auto& [name, value] : values)
        co_await m_store.write(prefix + name, value);
    co_await m_store.write(markerKey, QStringLiteral("1"));
}

QCoro::Task<void> ProxyBackupStore::removePayload(Desktop desktop)
{
    for (const Entry& entry : desktop.entries) {
        const QString key = desktop.prefix + entry.name;
        try {
            co_await m_store.remove(key);
        } catch (const std::exception& error) {
            const QString message = desktop.label + QStringLiteral(" proxy backup payload cleanup failed for ") + key
                + QStringLiteral(" after successful restore: ") + systemNetErrorText(error);
            appLog(kProxyBackupStoreLog + message);
            journal(kJournal, message);
        }
    }
}

QCoro::Task<void> ProxyBackupStore::restore(Desktop desktop)
{
    bool markerRemoved = false;
    std::exception_ptr failure;
    try {
        const std::optional<QString> marker = co_await m_store.read(desktop.markerKey);
        if (marker != QStringLiteral("1")) {
            appLog(kProxyBackupStoreLog + desktop.label
                + QStringLiteral(" proxy backup marker disappeared during startup recovery; leaving system proxy untouched"));
            co_return;
        }
        for (const Entry& entry : desktop.entries) {
            const QString saved = (co_await m_store.read(desktop.prefix + entry.name)).value_or(QString());
            if (!saved.isEmpty())
                co_await entry.set(saved);
            else
                co_await entry.clear();
        }
        co_await m_store.remove(desktop.markerKey);
        markerRemoved = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const QString message = desktop.label + QStringLiteral(" proxy restore failed: ") + systemNetErrorText(failure);
        appLog(kProxyBackupStoreLog + message);
        journal(kJournal, message);
        if (!markerRemoved && desktop.fallback) {
            try {
                co_await desktop.fallback();
            } catch (...) {
            }
        }
        std::rethrow_exception(failure);
    }
    co_await removePayload(desktop);
    appLog(kProxyBackupStoreLog + QStringLiteral("Restored ") + desktop.label + QStringLiteral(" proxy settings from backup"));
}

QCoro::Task<void> ProxyBackupStore::discard(Desktop desktop)
{
    co_await m_store.remove(desktop.markerKey);
    co_await removePayload(desktop);
}
