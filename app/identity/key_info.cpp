#include "app/identity/key_info.h"

#include "app/identity/identity_errors.h"
#include "app/identity/identity_json.h"

QString keySourceName(KeySource source)
{
    switch (source) {
    case KeySource::local:
        return QStringLiteral("local");
    case KeySource::remote:
        return QStringLiteral("remote");
    case KeySource::derived:
        return QStringLiteral("derived");
    }
    return QStringLiteral("remote");
}

std::optional<KeySource> keySourceFromName(const QString& name)
{
    for (KeySource s : { KeySource::local, KeySource::remote, KeySource::derived }) {
        if (keySourceName(s) == name)
            return s;
    }
    return std::nullopt;
}

Json KeyInfo::toJson() const
{
    Json out = Json::object();
    out["key_id"] = ::toJson(keyId);
    out["source"] = ::toJson(keySourceName(source));
    out["created_at"] = createdAt;
    out["expires_at"] = expiresAt ? Json(*expiresAt) : Json(nullptr);
    return out;
}

KeyInfo KeyInfo::fromJson(const Json& json)
{
    const auto bad = [] { return IdentityFormatError(QStringLiteral("unreadable key info")); };
    if (!json.is_object())
        throw bad();
    const auto id = json.find("key_id");
    const auto source = json.find("source");
    const auto created = json.find("created_at");
    const auto expires = json.find("expires_at");
    using IdentityJson::isInt64;
    // A record written without "expires_at" reads as one that does not expire.
    if (id == json.end() || !id->is_string() || source == json.end() || !source->is_string() || created == json.end() || !isInt64(*created)
        || (expires != json.end() && !expires->is_null() && !isInt64(*expires)))
        throw bad();
    const std::optional<KeySource> parsed = keySourceFromName(toQString(source->get<std::string>()));
    if (!parsed)
        throw bad();
    KeyInfo info;
    info.keyId = toQString(id->get<std::string>());
    info.source = *parsed;
    info.createdAt = created->get<qint64>();
    if (expires != json.end() && !expires->is_null())
        info.expiresAt = expires->get<qint64>();
    return info;
}
