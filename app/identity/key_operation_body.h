#pragma once

// The request body of a key operation, fixed once when the operation is journalled, and the
// checks every journalled operation must pass before it is sent.

#include "app/identity/pending_key_operation.h"

#include <optional>

namespace KeyOperationBody {

// {"device_id", "public_key"} and then, for a refresh, "current_key_id"; for a registration
// "client_version", "platform", "qr_token" (only with a token) and "refresh_credential" (only
// with one and no token). A registration carries no device metadata.
Json build(ClientIdentityOperationKind kind, const QString& deviceId, const QString& publicKeyText, const QString& currentKeyId,
    const std::optional<QString>& qrToken, const std::optional<QString>& refreshCredential);

// Throws ArgumentError(name, name) unless text is a trimmed token of at most maxBytes.
void requireTrimmedToken(const QString& text, int maxBytes, const char* name);

// The field limits, then IdentityStateError("invalid pending client identity operation")
// for a non-canonical operation id, a creation time below 1 or an empty or oversized public
// key, then IdentityStateError("invalid persisted identity request") when the body does not
// have the stored fingerprint or holds "timestamp" or "signature".
void validate(const PendingKeyOperation& op);

} // namespace KeyOperationBody
