/*
 * Builds the JSON body of a key registration or refresh, and checks a pending operation field by
 * field. The two meet in the fingerprint: validate recomputes it from the stored body, so a body
 * altered after its fingerprint was taken is rejected with an exception.
 */
#include "app/identity/key_operation_body.h"

#include "app/identity/client_build.h"
#include "app/identity/identity_errors.h"
#include "app/identity/key_operation_wire.h"

namespace KeyOperationBody {

Json build(ClientIdentityOperationKind kind, const QString& deviceId, const QString& publicKeyText, const QString& currentKeyId,
    const std::optional<QString>& qrToken, const std::optional<QString>& refreshCredential)
{
    Json body = Json::object();
    body["device_id"] = toJson(deviceId);
    body["public_key"] = toJson(publicKeyText);
    // A refresh names the key it replaces and returns here, so a QR token or refresh credential
    // passed along is left out.
    if (kind == ClientIdentityOperationKind::refresh) {
        body["current_key_id"] = toJson(currentKeyId);
        return body;
    }
    body["client_version"] = kClientVersion;
    body["platform"] = kClientPlatform;
    // The QR token wins: given both, only qr_token is sent.
    if (qrToken)
        body["qr_token"] = toJson(*qrToken);
    else if (refreshCredential)
        body["refresh_credential"] = toJson(*refreshCredential);
    return body;
}

void requireTrimmedToken(const QString& text, int maxBytes, const char* name)
{
    if (!KeyOperationWire::isTrimmedToken(text, maxBytes))
        throw ArgumentError(QLatin1String(name), QLatin1String(name));
}

void validate(const PendingKeyOperation& op)
{
    requireTrimmedToken(op.airportId, 128, "airportId");
    requireTrimmedToken(op.deviceId, 64, "deviceId");
    // A registration may have an empty currentKey; a non-empty one is checked for either kind.
    if (op.kind == ClientIdentityOperationKind::refresh || !op.currentKey.isEmpty())
        requireTrimmedToken(op.currentKey, 64, "currentKey");
    requireTrimmedToken(op.logicalRequestId, 128, "logicalRequestId");
    requireTrimmedToken(op.requestFingerprint, 128, "requestFingerprint");
    // Measured in UTF-8 because the limit is in bytes, while QString counts UTF-16 units.
    const qsizetype publicKeyBytes = op.replacementKey.publicKeyText.toUtf8().size();
    if (!KeyOperationWire::isCanonicalUuid(op.operationId) || op.operationCreatedAt < 1 || publicKeyBytes == 0
        || publicKeyBytes > KeyOperationWire::kPublicKeyTextMaxBytes)
        throw IdentityStateError(QStringLiteral("invalid pending client identity operation"));
    // The object test comes first, so no fingerprint is computed for another JSON type.
    if (!op.requestBody.is_object() || KeyOperationWire::requestFingerprint(op.requestBody) != op.requestFingerprint
        || op.requestBody.contains("timestamp") || op.requestBody.contains("signature"))
        throw IdentityStateError(QStringLiteral("invalid persisted identity request"));
}

} // namespace KeyOperationBody
