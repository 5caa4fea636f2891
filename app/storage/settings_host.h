#pragma once

// What the parts of the settings that keep state of their own (the connection history, the
// personal theme colors) use of the service that holds them.

#include "app/platform/preferences_store.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <memory>
#include <optional>

class SettingsHost {
public:
    virtual ~SettingsHost() = default;

    // The preferences handle: none until a load or a write obtained it.
    virtual std::shared_ptr<PreferencesStore> store() const = 0;
    // Obtains the handle on first use.
    virtual QCoro::Task<std::shared_ptr<PreferencesStore>> requireStore() = 0;
    // The stored text; a value of another type is logged and read as none.
    virtual std::optional<QString> readString(const QString& key) const = 0;
    // Removes key; a removal that was not persisted is logged and resolves to false.
    virtual QCoro::Task<bool> persistRemoval(const QString& key) = 0;
    // Tells every listener that the settings changed.
    virtual void notify() = 0;

    // The settings log: a line of record, and a warning that a change holds in memory only.
    virtual void writeLog(const QString& text) const = 0;
    virtual void writeWarning(const QString& text) const = 0;
};
