#include "app/storage/secure/stored_json_pair.h"

#include "app/platform/preferences_store.h"
#include "app/storage/secure/json_fields.h"

#include <QSet>

StoredJsonPair::StoredJsonPair(std::optional<Json> a, std::optional<Json> b)
    : m_a(asObject(a))
    , m_b(asObject(b))
{
}

StoredJsonPair StoredJsonPair::fromPreferences(const PreferencesStore* prefs)
{
    if (!prefs)
        return StoredJsonPair(std::nullopt, std::nullopt);
    return StoredJsonPair(prefs->rawValue(QString::fromLatin1(kKeyA)), prefs->rawValue(QString::fromLatin1(kKeyB)));
}

std::optional<Json> StoredJsonPair::asObject(const std::optional<Json>& stored)
{
    // A copy is kept as JSON text; one that is not a JSON object counts as absent.
    return JsonFields::objectOfText(stored);
}

QList<Json> StoredJsonPair::entries() const
{
    QList<Json> out;
    QSet<QString> kids;
    for (const std::optional<Json>* copy : { &m_a, &m_b }) {
        if (!*copy || !(*copy)->contains("v") || (*copy)->at("v") != Json(1))
            continue;
        const auto list = (*copy)->find("entries");
        if (list == (*copy)->end() || !list->is_array())
            continue;
        for (const Json& entry : *list) {
            if (!entry.is_object() || !entry.contains("kid") || !entry.at("kid").is_string())
                continue;
            const QString kid = toQString(entry.at("kid").get<std::string>());
            if (kids.contains(kid))
                continue;
            kids.insert(kid);
            out << entry;
        }
    }
    return out;
}

bool StoredJsonPair::expectsUdid() const
{
    for (const std::optional<Json>* copy : { &m_a, &m_b }) {
        if (*copy && (!(*copy)->contains("v") || (*copy)->at("v") != Json(1)))
            return true;
    }
    return !entries().isEmpty();
}
