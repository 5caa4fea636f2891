#include "app/system_net/plain_secure_values.h"

#include "app/storage/settings_service.h"

namespace {

QString preferenceKey(const QString& name)
{
    return QStringLiteral("secure_") + name;
}

// The names secure storage seals among those the system proxy code keeps.
void refuseSealed(const QString& name)
{
    if (name == QLatin1String("lan_proxy_user") || name == QLatin1String("lan_proxy_pass"))
        throw ArgumentError(
            QStringLiteral("name"), QStringLiteral("\"") + name + QStringLiteral("\" is sealed by secure storage, not a plain entry"));
}

QCoro::Task<std::optional<QString>> readTask(Future<std::shared_ptr<PreferencesStore>> pending, QString name)
{
    refuseSealed(name);
    const std::shared_ptr<PreferencesStore> store = co_await pending;
    co_return store->getString(preferenceKey(name));
}

QCoro::Task<void> writeTask(Future<std::shared_ptr<PreferencesStore>> pending, QString name, std::optional<QString> value)
{
    refuseSealed(name);
    const std::shared_ptr<PreferencesStore> store = co_await pending;
    const QString key = preferenceKey(name);
    bool persisted = true;
    if (value)
        persisted = co_await store->setString(key, *value);
    else if (store->contains(key))
        persisted = co_await store->remove(key);
    if (!persisted)
        throw PreferencesIoError(QStringLiteral("\"") + key + QStringLiteral("\" did not reach the preferences file"));
}

} // namespace

PlainSecureValues::PlainSecureValues(StoreProvider store)
    : m_store(std::move(store))
{
}

Future<std::optional<QString>> PlainSecureValues::read(const QString& name)
{
    return toFuture(readTask(m_store(), name));
}

Future<void> PlainSecureValues::write(const QString& name, const QString& value)
{
    return toFuture(writeTask(m_store(), name, value));
}

Future<void> PlainSecureValues::remove(const QString& name)
{
    return toFuture(writeTask(m_store(), name, std::nullopt));
}

PlainSecureValues& PlainSecureValues::instance()
{
    static PlainSecureValues values([] { return SettingsService::instance().obtainStore(); });
    return values;
}
