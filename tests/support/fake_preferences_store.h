#pragma once

// An in-memory preferences store with the file store's behaviour (the cached copy changes
// at once, set/remove answer whether the change was persisted) and faults to inject.

#include "app/platform/preferences_store.h"

#include <QMap>
#include <QSet>
#include <QStringList>

#include <deque>
#include <memory>

class FakePreferencesStore : public PreferencesStore {
public:
    std::optional<PreferenceValue> value(const QString& key) const override;
    bool contains(const QString& key) const override;
    QStringList keys() const override;
    Future<bool> set(const QString& key, const PreferenceValue& value) override;
    Future<bool> remove(const QString& key) override;
    Future<void> reload() override;

    // Puts a value in memory and "on disk" without counting a write.
    void seed(const QString& key, const PreferenceValue& value);
    // A member of a type the store does not hand out (present, reads as absent).
    void seedUnsupported(const QString& key);

    // What the last successful persist left on disk.
    std::optional<PreferenceValue> persisted(const QString& key) const;

    // Faults.
    bool failAllWrites = false; // set/remove answer false; the disk keeps its state
    QSet<QString> failWritesFor; // the same, for these keys only
    QSet<QString> throwOnWriteFor; // set/remove of these keys fail with PreferencesIoError
    QMap<QString, PreferenceValue> readBackAfterSet; // after a set of the key, memory holds this instead
    bool failReload = false; // reload fails with PreferencesIoError

    // While held, set/remove stay pending until released, in call order.
    bool holdWrites = false;
    int heldWrites() const { return int(m_held.size()); }
    void releaseNextWrite();
    void releaseAllWrites();

    // "set <key>" / "remove <key>" for every write asked for, in call order.
    QStringList writeLog;

private:
    Future<bool> finish(const QString& key, std::function<void()> applyToDisk);

    QMap<QString, PreferenceValue> m_memory;
    QMap<QString, PreferenceValue> m_disk;
    QSet<QString> m_unsupported;
    std::deque<std::function<void()>> m_held;
};

// A source handing out store (or failing with error when store is null).
PreferencesSource fakePreferencesSource(std::shared_ptr<PreferencesStore> store, std::exception_ptr error = nullptr);
