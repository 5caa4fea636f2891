#include "app/storage/connection_history.h"

#include "app/runtime/json.h"
#include "app/runtime/spawn.h"
#include "app/storage/settings_host.h"
#include "app/storage/settings_keys.h"

ConnectionHistory::ConnectionHistory(SettingsHost& host)
    : m_host(host)
{
}

void ConnectionHistory::load()
{
    m_entries.clear();
    const auto text = m_host.readString(SettingsKeys::connectionHistory.key());
    if (!text || text->trimmed().isEmpty())
        return;
    const auto array = parseJson(text->toStdString());
    if (!array || !array->is_array())
        return;
    for (const Json& item : *array) {
        if (!item.is_object())
            continue;
        try {
            m_entries.append(ConnectionHistoryEntry::fromJson(item));
        } catch (const std::exception& e) {
            m_host.writeLog(QStringLiteral("Skipped unparseable connection history record: ") + QString::fromUtf8(e.what()));
        }
    }
}

Future<bool> ConnectionHistory::save()
{
    return toFuture([](ConnectionHistory* self) -> QCoro::Task<bool> {
        const std::shared_ptr<PreferencesStore> store = co_await self->m_host.requireStore();
        Json array = Json::array();
        for (const ConnectionHistoryEntry& entry : self->m_entries)
            array.push_back(entry.toJson());
        const bool persisted = co_await store->setString(SettingsKeys::connectionHistory.key(), compactJsonText(array));
        if (!persisted)
            self->m_host.writeWarning(QStringLiteral("Connection history could not be persisted; it holds for this session only"));
        co_return persisted;
    }(this));
}

Future<bool> ConnectionHistory::saveAndNotify()
{
    return toFuture([](ConnectionHistory* self) -> QCoro::Task<bool> {
        const bool persisted = co_await self->save();
        self->m_host.notify();
        co_return persisted;
    }(this));
}

Future<bool> ConnectionHistory::add(const ConnectionHistoryEntry& entry)
{
    QList<ConnectionHistoryEntry> next = m_entries;
    next.prepend(entry);
    if (next.size() > SettingsKeys::historyLimit)
        next.resize(SettingsKeys::historyLimit);
    m_entries = next;
    return saveAndNotify();
}

Future<bool> ConnectionHistory::removeAt(int index)
{
    if (index < 0 || index >= m_entries.size())
        return Future<bool>::ready(true);
    QList<ConnectionHistoryEntry> next = m_entries;
    next.removeAt(index);
    m_entries = next;
    return saveAndNotify();
}

Future<bool> ConnectionHistory::clear()
{
    m_entries.clear();
    return toFuture([](ConnectionHistory* self) -> QCoro::Task<bool> {
        co_await self->m_host.requireStore();
        const bool persisted = co_await self->m_host.persistRemoval(SettingsKeys::connectionHistory.key());
        self->m_host.notify();
        co_return persisted;
    }(this));
}
