#pragma once

// Reads the members of one configuration object leniently about absent and null values (the
// default is taken) and strictly about types: a member of the wrong type throws
// ApiFormatError naming it.

#include "app/runtime/json.h"

#include <QString>
#include <QStringList>

#include <optional>

class ConfigJsonReader {
public:
    // A missing or null object reads as an empty one; any other non-object throws.
    ConfigJsonReader(const Json* object, QString path);

    const Json* member(const char* key) const; // null for absent or JSON null
    QString text(const char* key, const QString& fallback) const;
    std::optional<QString> optionalText(const char* key) const;
    bool boolean(const char* key, bool fallback) const;
    qint64 integer(const char* key, qint64 fallback) const;
    QStringList textList(const char* key, const QStringList& fallback = {}) const;
    // The member when it is an object (none when absent or null); throws for other types.
    const Json* object(const char* key) const;

    [[noreturn]] void fail(const char* key) const;

private:
    const Json* m_object;
    QString m_path;
};

// The member's text when object is an object holding a text there; empty otherwise.
inline QString jsonText(const Json& object, const char* key)
{
    if (!object.is_object())
        return QString();
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? toQString(it->get<std::string>()) : QString();
}

inline Json toJsonList(const QStringList& list)
{
    Json a = Json::array();
    for (const QString& s : list)
        a.push_back(s.toStdString());
    return a;
}
