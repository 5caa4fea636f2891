#include "app/identity/settlement_tags.h"

#include "app/identity/identity_json.h"
#include "app/platform/crypto.h"
#include "app/storage/host_key_derivation.h"

namespace {

QString tagOf(const QByteArray& key, const QByteArray& message)
{
    return Crypto::hex(Crypto::hmacSha256(key, message).left(SettlementTags::kTagBytes));
}

} // namespace

namespace SettlementTags {

QString settlerTag(const QByteArray& diagTagKey, const QString& name)
{
    return tagOf(diagTagKey, QByteArray("settled_by") + '\0' + name.toUtf8());
}

QString itemTag(const QByteArray& diagTagKey, const QString& name, const QString& itemId)
{
    return tagOf(diagTagKey, QByteArray("settled") + '\0' + name.toUtf8() + '\0' + itemId.toUtf8());
}

QList<QPair<QString, QByteArray>> settlerKeysByTag(const QList<QByteArray>& knownMasterKeys, const QString& name)
{
    QList<QPair<QString, QByteArray>> out;
    for (const QByteArray& master : knownMasterKeys) {
        const std::optional<QByteArray> diagKey = HostKeyDerivation::diagTagKey(master);
        if (!diagKey)
            continue;
        const QString tag = settlerTag(*diagKey, name);
        bool known = false;
        for (const auto& entry : out)
            known = known || entry.first == tag;
        if (!known)
            out.append({ tag, *diagKey });
    }
    return out;
}

QMap<QString, qint64> parseSettled(const Json& settled)
{
    QMap<QString, qint64> out;
    if (!settled.is_object())
        return out;
    for (auto it = settled.begin(); it != settled.end(); ++it) {
        const Json& value = it.value();
        if (IdentityJson::isInt64(value) && value.get<qint64>() > 0)
            out.insert(toQString(it.key()), value.get<qint64>());
    }
    return out;
}

QMap<QString, QString> parseSettledBy(const Json& settledBy, const QList<QString>& itemTags)
{
    QMap<QString, QString> out;
    if (settledBy.is_object()) {
        for (auto it = settledBy.begin(); it != settledBy.end(); ++it) {
            if (it.value().is_string())
                out.insert(toQString(it.key()), toQString(it.value().get<std::string>()));
        }
    } else if (settledBy.is_string() && settledBy.get<std::string>() != "*") {
        const QString settler = toQString(settledBy.get<std::string>());
        for (const QString& tag : itemTags)
            out.insert(tag, settler);
    }
    return out;
}

QStringList itemTagsFor(const QString& name, const QList<QByteArray>& diagTagKeys, const QString& itemId)
{
    QStringList out;
    for (const QByteArray& key : diagTagKeys)
        out << itemTag(key, name, itemId);
    return out;
}

bool recordHoldsRaw(const std::optional<Json>& record, const QString& raw, bool primary)
{
    if (!record || !record->is_object())
        return false;
    const std::string wanted = raw.toStdString();
    if (primary) {
        const auto it = record->find("raw");
        return it != record->end() && it->is_string() && it->get<std::string>() == wanted;
    }
    const auto more = record->find("more");
    if (more == record->end() || !more->is_array())
        return false;
    for (const Json& item : *more) {
        if (!item.is_object())
            continue;
        const auto it = item.find("raw");
        if (it != item.end() && it->is_string() && it->get<std::string>() == wanted)
            return true;
    }
    return false;
}

} // namespace SettlementTags
