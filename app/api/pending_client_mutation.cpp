#include "app/api/pending_client_mutation.h"

#include "app/api/api_errors.h"
#include "app/api/client_mutation_routes.h"
#include "app/log/trace_ids.h"
#include "app/platform/crypto.h"

#include <QtEndian>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

bool isWhiteSpace(char32_t c)
{
    return (c >= 9 && c <= 13) || c == 32 || c == 133 || c == 160 || c == 5760 || (c >= 8192 && c <= 8202) || c == 8232 || c == 8233
        || c == 8239 || c == 8287 || c == 12288;
}

std::vector<std::pair<QString, const Json*>> sortedMembers(const Json& object)
{
    std::vector<std::pair<QString, const Json*>> members;
    for (auto it = object.begin(); it != object.end(); ++it)
        members.emplace_back(toQString(it.key()), &it.value());
    // QString compares by UTF-16 code units.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return members;
}

void appendField(QByteArray& out, const QString& field)
{
    const QByteArray bytes = field.toUtf8();
    char length[4];
    qToBigEndian<quint32>(quint32(bytes.size()), length);
    out.append(length, 4);
    out.append(bytes);
}

[[noreturn]] void invalidField()
{
    throw ApiFormatError(QStringLiteral("invalid persisted mutation field"));
}

QString text(const Json& object, const char* key, bool nonEmpty)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string() || (nonEmpty && it->get_ref<const std::string&>().empty()))
        invalidField();
    return toQString(it->get<std::string>());
}

} // namespace

QString canonicalJsonText(const Json& value)
{
    if (value.is_object()) {
        QString out = QStringLiteral("{");
        bool first = true;
        for (const auto& [key, child] : sortedMembers(value)) {
            if (!first)
                out += QLatin1Char(',');
            first = false;
            out += compactJsonText(Json(key.toStdString())) + QLatin1Char(':') + canonicalJsonText(*child);
        }
        return out + QLatin1Char('}');
    }
    if (value.is_array()) {
        QString out = QStringLiteral("[");
        for (size_t i = 0; i < value.size(); ++i) {
            if (i)
                out += QLatin1Char(',');
            out += canonicalJsonText(value[i]);
        }
        return out + QLatin1Char(']');
    }
    return compactJsonText(value);
}

Json sortedJsonObject(const Json& object)
{
    if (!object.is_object())
        return object;
    Json out = Json::object();
    for (const auto& [key, child] : sortedMembers(object))
        out[key.toStdString()] = child->is_object() ? sortedJsonObject(*child) : *child;
    return out;
}

bool PendingClientMutation::isCleanText(const QString& text, qsizetype maxBytes)
{
    if (text.isEmpty() || text.toUtf8().size() > maxBytes)
        return false;
    const QList<uint> points = text.toUcs4();
    if (isWhiteSpace(points.first()) || isWhiteSpace(points.last()))
        return false;
    for (uint c : points)
        if (c <= 31 || (c >= 127 && c <= 159))
            return false;
    return true;
}

bool PendingClientMutation::isOperationId(const QString& text)
{
    if (text.size() != 36)
        return false;
    for (int i = 0; i < 36; ++i) {
        const QChar c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != QLatin1Char('-'))
                return false;
        } else if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')))) {
            return false;
        }
    }
    const QChar variant = text[19];
    return text[14] == QLatin1Char('4')
        && (variant == QLatin1Char('8') || variant == QLatin1Char('9') || variant == QLatin1Char('a') || variant == QLatin1Char('b'));
}

QString PendingClientMutation::newOperationId()
{
    return newTraceId(); // the same random version-4 form
}

QString requestFingerprint(
    const QString& owner, const QString& action, const QString& tenant, const QString& device, const Json& params, bool sessionBound)
{
    QByteArray data("tarnwell/client-mutation-request/v1");
    data.append('\0');
    for (const QString& field :
        { tenant, device, owner, action, sessionBound ? QStringLiteral("1") : QStringLiteral("0"), canonicalJsonText(params) })
        appendField(data, field);
    return Crypto::hex(Crypto::sha256(data));
}

PendingClientMutation PendingClientMutation::fromJson(const Json& object)
{
    if (!object.is_object() || !object.value("params", Json()).is_object())
        throw ApiFormatError(QStringLiteral("invalid persisted mutation params"));
    PendingClientMutation r;
    r.params = object["params"];
    r.airportId = text(object, "airport_id", true);
    r.deviceId = text(object, "device_id", true);
    r.action = text(object, "action", true);
    r.requestFingerprint = text(object, "request_fingerprint", true);
    r.operationId = text(object, "operation_id", true);
    r.accountOwner = text(object, "account_owner", false);
    const Json created = object.value("operation_created_at", Json());
    if (!created.is_number_integer() || (created.is_number_unsigned() && created.get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
        throw ApiFormatError(QStringLiteral("invalid persisted mutation time"));
    r.operationCreatedAt = created.get<qint64>();
    r.sessionBound = object.value("session_bound", Json()) == true;
    r.authorityKeyId = text(object, "authority_key_id", true);
    r.authoritySessionToken = text(object, "authority_session_token", false);
    const Json key = object.value("authority_key", Json());
    if (key.is_array()) {
        for (const Json& b : key) {
            // A value that is no byte makes the key unusable; validate() refuses its length.
            if (!b.is_number_integer() || b.get<qint64>() < 0 || b.get<qint64>() > 255) {
                r.authorityKey = QByteArray(1, '\0');
                break;
            }
            r.authorityKey.append(char(b.get<int>()));
        }
    }
    r.validate();
    return r;
}

void PendingClientMutation::validate() const
{
    if (!isCleanText(airportId, 128))
        throw ArgumentError(QStringLiteral("airportId"), QStringLiteral("airportId"));
    if (!isCleanText(deviceId, 64))
        throw ArgumentError(QStringLiteral("deviceId"), QStringLiteral("deviceId"));
    if (!accountOwner.isEmpty() && !isCleanText(accountOwner, 512))
        throw ArgumentError(QStringLiteral("accountOwner"), QStringLiteral("accountOwner"));
    if (!isCleanText(authorityKeyId, 128))
        throw ArgumentError(QStringLiteral("authorityKeyId"), QStringLiteral("authorityKeyId"));
    if (authorityKey.size() != 0 && authorityKey.size() != 32)
        throw ArgumentError(QStringLiteral("authorityKey"), QStringLiteral("authorityKey"));
    if (sessionBound && !isCleanText(authoritySessionToken, 4096))
        throw ArgumentError(QStringLiteral("authoritySessionToken"), QStringLiteral("authoritySessionToken"));
    if (!sessionBound && !authoritySessionToken.isEmpty())
        throw ArgumentError(QStringLiteral("authoritySessionToken"), QStringLiteral("pre-auth authoritySessionToken"));
    const ClientMutationRouteSpec* row = ClientMutationRoutes::find(action);
    if (!row)
        throw ApiStateError(QStringLiteral("unknown persisted mutation action"));
    if (row->effect != ClientMutationEffect::effect)
        throw ApiStateError(QStringLiteral("non-durable action must not be persisted"));
    if (sessionBound != (row->route == ClientMutationRoute::session))
        throw ApiStateError(QStringLiteral("persisted mutation route class mismatch"));
    if (!isOperationId(operationId) || operationCreatedAt <= 0)
        throw ApiStateError(QStringLiteral("invalid pending client mutation operation"));
    if (params.contains("timestamp") || params.contains("signature"))
        throw ApiStateError(QStringLiteral("persisted mutation params carry transport fields"));
    if (::requestFingerprint(accountOwner, action, airportId, deviceId, params, sessionBound) != requestFingerprint)
        throw ApiStateError(QStringLiteral("persisted mutation fingerprint mismatch"));
}

Json PendingClientMutation::toJson() const
{
    Json j = Json::object();
    j["airport_id"] = airportId.toStdString();
    j["device_id"] = deviceId.toStdString();
    j["account_owner"] = accountOwner.toStdString();
    j["action"] = action.toStdString();
    j["request_fingerprint"] = requestFingerprint.toStdString();
    j["operation_id"] = operationId.toStdString();
    j["operation_created_at"] = operationCreatedAt;
    j["params"] = sortedJsonObject(params);
    j["session_bound"] = sessionBound;
    j["authority_key_id"] = authorityKeyId.toStdString();
    Json key = Json::array();
    for (char b : authorityKey)
        key.push_back(int(static_cast<unsigned char>(b)));
    j["authority_key"] = key;
    j["authority_session_token"] = authoritySessionToken.toStdString();
    return j;
}

bool PendingClientMutation::sameOperation(const PendingClientMutation& other) const
{
    return airportId == other.airportId && deviceId == other.deviceId && accountOwner == other.accountOwner && action == other.action
        && requestFingerprint == other.requestFingerprint && operationId == other.operationId
        && operationCreatedAt == other.operationCreatedAt && sessionBound == other.sessionBound && authorityKeyId == other.authorityKeyId
        && authorityKey == other.authorityKey && authoritySessionToken == other.authoritySessionToken;
}
