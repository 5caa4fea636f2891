/*
 * Moves a key operation between memory and its stored JSON entry. toEntry writes the members,
 * fromEntry reads them back strictly and throws at the first bad one, and matchesEntry compares an
 * entry in place and answers false instead. The three share the member names, so a rename in one
 * breaks the others.
 */
#include "app/identity/pending_key_operation.h"

#include "app/identity/identity_errors.h"
#include "app/identity/identity_json.h"

QString operationKindName(ClientIdentityOperationKind kind)
{
    // Anything but refresh is written as "register", so a new kind needs its own branch here and
    // in operationKindFromName.
    return kind == ClientIdentityOperationKind::refresh ? QStringLiteral("refresh") : QStringLiteral("register");
}

std::optional<ClientIdentityOperationKind> operationKindFromName(const QString& name)
{
    if (name == QLatin1String("register"))
        return ClientIdentityOperationKind::registerKey;
    if (name == QLatin1String("refresh"))
        return ClientIdentityOperationKind::refresh;
    return std::nullopt;
}

Json PendingKeyOperation::toEntry(const QString& privateKeyText) const
{
    Json entry = Json::object();
    entry["airport_id"] = toJson(airportId);
    entry["device_id"] = toJson(deviceId);
    entry["account_generation"] = accountGeneration;
    entry["account_owner"] = toJson(accountOwner);
    entry["kind"] = toJson(operationKindName(kind));
    entry["logical_request_id"] = toJson(logicalRequestId);
    entry["request_fingerprint"] = toJson(requestFingerprint);
    entry["operation_id"] = toJson(operationId);
    entry["operation_created_at"] = operationCreatedAt;
    entry["current_key"] = toJson(currentKey);
    entry["replacement_public_key"] = toJson(replacementKey.publicKeyText);
    // The private key comes from the caller as text; replacementKey.pair is not read here.
    entry["private_key"] = toJson(privateKeyText);
    entry["immutable_request_body"] = requestBody;
    return entry;
}

namespace {

// Turns an unusable member into an exception that names it, so fromEntry can assign the result
// directly.
QString requiredText(const Json& entry, const char* key)
{
    const std::optional<QString> value = IdentityJson::text(entry, key);
    if (!value)
        throw IdentityFormatError(QStringLiteral("pending key operation member %1 malformed").arg(QLatin1String(key)));
    return *value;
}

qint64 requiredInteger(const Json& entry, const char* key)
{
    const std::optional<qint64> value = IdentityJson::integer(entry, key);
    if (!value)
        throw IdentityFormatError(QStringLiteral("pending key operation member %1 malformed").arg(QLatin1String(key)));
    return *value;
}

// "account_owner" null reads as the empty text.
std::optional<QString> ownerOf(const Json& entry)
{
    // No value means the member is missing or is neither text nor null; an empty text can mean
    // that null was stored. Callers must keep the two apart, since only the first is malformed.
    const auto it = entry.find("account_owner");
    if (it == entry.end())
        return std::nullopt;
    if (it->is_null())
        return QString();
    if (!it->is_string())
        return std::nullopt;
    return toQString(it->get<std::string>());
}

} // namespace

PendingKeyOperation PendingKeyOperation::fromEntry(
    const Json& entry, const std::function<RsaKeyPair(const QString& privateKey, const QString& publicKey)>& decodePair)
{
    if (!entry.is_object())
        throw IdentityFormatError(QStringLiteral("pending key operation is not an object"));
    PendingKeyOperation op;
    // requiredText rejects an absent kind and this lookup an unknown one such as "rotate", so the
    // default registerKey is never kept by accident.
    const std::optional<ClientIdentityOperationKind> kind = operationKindFromName(requiredText(entry, "kind"));
    if (!kind)
        throw IdentityFormatError(QStringLiteral("pending key operation kind unknown"));
    op.kind = *kind;
    op.replacementKey.publicKeyText = requiredText(entry, "replacement_public_key");
    // The public text has to be set first, because decodePair receives it along with the private
    // text. An exception from decodePair passes through, and no half-read operation is returned.
    op.replacementKey.pair = decodePair(requiredText(entry, "private_key"), op.replacementKey.publicKeyText);
    op.airportId = requiredText(entry, "airport_id");
    op.deviceId = requiredText(entry, "device_id");
    op.accountGeneration = requiredInteger(entry, "account_generation");
    const std::optional<QString> owner = ownerOf(entry);
    if (!owner)
        throw IdentityFormatError(QStringLiteral("pending key operation member account_owner malformed"));
    op.accountOwner = *owner;
    op.logicalRequestId = requiredText(entry, "logical_request_id");
    op.requestFingerprint = requiredText(entry, "request_fingerprint");
    op.operationId = requiredText(entry, "operation_id");
    op.operationCreatedAt = requiredInteger(entry, "operation_created_at");
    op.currentKey = requiredText(entry, "current_key");
    const auto body = entry.find("immutable_request_body");
    if (body == entry.end() || !body->is_object())
        throw IdentityFormatError(QStringLiteral("pending key operation member immutable_request_body malformed"));
    // Only the object shape is checked here; whether the body still has the stored fingerprint is
    // a matter for KeyOperationBody::validate.
    op.requestBody = *body;
    return op;
}

bool PendingKeyOperation::sameOperation(const PendingKeyOperation& o) const
{
    // The body is represented by its fingerprint and the key pair by its public text, so no
    // private key is compared.
    return airportId == o.airportId && deviceId == o.deviceId && accountGeneration == o.accountGeneration && accountOwner == o.accountOwner
        && kind == o.kind && logicalRequestId == o.logicalRequestId && requestFingerprint == o.requestFingerprint
        && operationId == o.operationId && operationCreatedAt == o.operationCreatedAt && currentKey == o.currentKey
        && replacementKey.publicKeyText == o.replacementKey.publicKeyText;
}

bool PendingKeyOperation::matchesEntry(const Json& entry) const
{
    if (!entry.is_object())
        return false;
    // An empty optional never equals a plain value, so a missing member means no match rather than
    // an exception. An account_owner stored as null equals an empty accountOwner. The private key
    // is not decoded, so an entry can be matched without the integrity key or a decodePair
    // function.
    return IdentityJson::text(entry, "airport_id") == airportId && IdentityJson::text(entry, "device_id") == deviceId
        && IdentityJson::integer(entry, "account_generation") == accountGeneration && ownerOf(entry) == accountOwner
        && IdentityJson::text(entry, "kind") == operationKindName(kind)
        && IdentityJson::text(entry, "logical_request_id") == logicalRequestId
        && IdentityJson::text(entry, "request_fingerprint") == requestFingerprint
        && IdentityJson::text(entry, "operation_id") == operationId
        && IdentityJson::integer(entry, "operation_created_at") == operationCreatedAt
        && IdentityJson::text(entry, "current_key") == currentKey
        && IdentityJson::text(entry, "replacement_public_key") == replacementKey.publicKeyText;
}
