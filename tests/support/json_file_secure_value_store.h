#pragma once

// Named texts in one JSON file, written through on every change: lets a child process and
// the test that started it share the proxy backups across a crash.

#include "app/system_net/secure_value_store.h"

#include <QMap>
#include <QStringList>

class JsonFileSecureValueStore : public SecureValueStore {
public:
    explicit JsonFileSecureValueStore(QString path);

    Future<std::optional<QString>> read(const QString& name) override;
    Future<void> write(const QString& name, const QString& value) override;
    Future<void> remove(const QString& name) override;

    QStringList names() const;

private:
    QMap<QString, QString> load() const;
    void save(const QMap<QString, QString>& values) const;

    QString m_path;
};
