#pragma once

// Secure storage as the system proxy code sees it: named texts in memory, with failures
// to inject per name and a log of every change.

#include "app/runtime/app_error.h"
#include "app/system_net/secure_value_store.h"

#include <QMap>
#include <QSet>
#include <QStringList>

class FakeSecureValueStore : public SecureValueStore {
public:
    Future<std::optional<QString>> read(const QString& name) override
    {
        if (failReadsFor.contains(name))
            return Future<std::optional<QString>>::failed(
                std::make_exception_ptr(AppError(QStringLiteral("fake_read"), QStringLiteral("storage locked"))));
        return Future<std::optional<QString>>::ready(values.contains(name) ? std::optional<QString>(values.value(name)) : std::nullopt);
    }
    Future<void> write(const QString& name, const QString& value) override
    {
        if (failWritesFor.contains(name))
            return Future<void>::failed(std::make_exception_ptr(AppError(QStringLiteral("fake_write"), QStringLiteral("write refused"))));
        changes << QStringLiteral("write ") + name;
        values.insert(name, value);
        return Future<void>::ready();
    }
    Future<void> remove(const QString& name) override
    {
        if (failRemovesFor.contains(name))
            return Future<void>::failed(std::make_exception_ptr(AppError(QStringLiteral("fake_remove"), QStringLiteral("remove refused"))));
        changes << QStringLiteral("remove ") + name;
        values.remove(name);
        return Future<void>::ready();
    }

    // Names starting with the prefix that hold a value.
    QStringList namesWith(const QString& prefix) const
    {
        QStringList names;
        for (const QString& name : values.keys()) {
            if (name.startsWith(prefix))
                names << name;
        }
        return names;
    }

    QMap<QString, QString> values;
    QSet<QString> failReadsFor, failWritesFor, failRemovesFor;
    QStringList changes;
};
