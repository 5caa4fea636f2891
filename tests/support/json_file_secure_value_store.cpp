#include "tests/support/json_file_secure_value_store.h"

#include "app/runtime/json.h"

#include <QFile>
#include <QSaveFile>

JsonFileSecureValueStore::JsonFileSecureValueStore(QString path)
    : m_path(std::move(path))
{
}

QMap<QString, QString> JsonFileSecureValueStore::load() const
{
    QMap<QString, QString> values;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return values;
    const auto json = parseJson(file.readAll());
    if (!json || !json->is_object())
        return values;
    for (auto it = json->begin(); it != json->end(); ++it) {
        if (it.value().is_string())
            values.insert(toQString(it.key()), toQString(it.value().get<std::string>()));
    }
    return values;
}

void JsonFileSecureValueStore::save(const QMap<QString, QString>& values) const
{
    Json json = Json::object();
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        json[it.key().toStdString()] = it.value().toStdString();
    QSaveFile file(m_path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(compactJson(json));
        file.commit();
    }
}

Future<std::optional<QString>> JsonFileSecureValueStore::read(const QString& name)
{
    const auto values = load();
    return Future<std::optional<QString>>::ready(values.contains(name) ? std::optional<QString>(values.value(name)) : std::nullopt);
}

Future<void> JsonFileSecureValueStore::write(const QString& name, const QString& value)
{
    auto values = load();
    values.insert(name, value);
    save(values);
    return Future<void>::ready();
}

Future<void> JsonFileSecureValueStore::remove(const QString& name)
{
    auto values = load();
    values.remove(name);
    save(values);
    return Future<void>::ready();
}

QStringList JsonFileSecureValueStore::names() const
{
    return load().keys();
}
