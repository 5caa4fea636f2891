#include "tests/support/fake_preferences_store.h"

std::optional<PreferenceValue> FakePreferencesStore::value(const QString& key) const
{
    const auto it = m_memory.find(key);
    if (it == m_memory.end())
        return std::nullopt;
    return *it;
}

bool FakePreferencesStore::contains(const QString& key) const
{
    return m_memory.contains(key) || m_unsupported.contains(key);
}

QStringList FakePreferencesStore::keys() const
{
    QStringList result = m_memory.keys();
    for (const QString& key : m_unsupported)
        result.append(key);
    return result;
}

Future<bool> FakePreferencesStore::set(const QString& key, const PreferenceValue& value)
{
    writeLog.append(QStringLiteral("set ") + key);
    if (throwOnWriteFor.contains(key))
        return Future<bool>::failed(std::make_exception_ptr(PreferencesIoError(QStringLiteral("injected write failure"))));
    m_unsupported.remove(key);
    m_memory.insert(key, readBackAfterSet.contains(key) ? readBackAfterSet.value(key) : value);
    return finish(key, [this, key, value] { m_disk.insert(key, value); });
}

Future<bool> FakePreferencesStore::remove(const QString& key)
{
    writeLog.append(QStringLiteral("remove ") + key);
    if (throwOnWriteFor.contains(key))
        return Future<bool>::failed(std::make_exception_ptr(PreferencesIoError(QStringLiteral("injected remove failure"))));
    m_unsupported.remove(key);
    m_memory.remove(key);
    return finish(key, [this, key] { m_disk.remove(key); });
}

Future<bool> FakePreferencesStore::finish(const QString& key, std::function<void()> applyToDisk)
{
    auto outcome = [this, key, applyToDisk] {
        if (failAllWrites || failWritesFor.contains(key))
            return false;
        applyToDisk();
        return true;
    };
    if (!holdWrites)
        return Future<bool>::ready(outcome());
    Completer<bool> completer;
    m_held.push_back([completer, outcome]() mutable { completer.complete(outcome()); });
    return completer.future();
}

Future<void> FakePreferencesStore::reload()
{
    if (failReload)
        return Future<void>::failed(std::make_exception_ptr(PreferencesIoError(QStringLiteral("injected reload failure"))));
    m_memory = m_disk;
    return Future<void>::ready();
}

void FakePreferencesStore::seed(const QString& key, const PreferenceValue& value)
{
    m_memory.insert(key, value);
    m_disk.insert(key, value);
}

void FakePreferencesStore::seedUnsupported(const QString& key)
{
    m_unsupported.insert(key);
}

std::optional<PreferenceValue> FakePreferencesStore::persisted(const QString& key) const
{
    const auto it = m_disk.find(key);
    if (it == m_disk.end())
        return std::nullopt;
    return *it;
}

void FakePreferencesStore::releaseNextWrite()
{
    if (m_held.empty())
        return;
    auto next = std::move(m_held.front());
    m_held.pop_front();
    next();
}

void FakePreferencesStore::releaseAllWrites()
{
    while (!m_held.empty())
        releaseNextWrite();
}

PreferencesSource fakePreferencesSource(std::shared_ptr<PreferencesStore> store, std::exception_ptr error)
{
    return [store, error] {
        if (!store)
            return Future<std::shared_ptr<PreferencesStore>>::failed(
                error ? error : std::make_exception_ptr(PreferencesIoError(QStringLiteral("no store"))));
        return Future<std::shared_ptr<PreferencesStore>>::ready(store);
    };
}
