#pragma once

// A key registration or refresh journalled before it is sent, so that a crash or a lost
// reply can be settled later by sending the very same operation again: the same operation
// id (the idempotency key), replacement RSA key and request body.
//
// Stored form (one entry of the pending-operation slot, note "airport_id"/"device_id"):
// {"airport_id", "device_id", "account_generation", "account_owner", "kind",
//  "logical_request_id", "request_fingerprint", "operation_id", "operation_created_at",
//  "current_key", "replacement_public_key", "private_key", "immutable_request_body"}.

#include "app/identity/rsa_key_pair.h"
#include "app/runtime/json.h"

#include <QString>

#include <functional>
#include <optional>

enum class ClientIdentityOperationKind { registerKey, refresh };

// "register", "refresh": the names the journal stores; the text form is
// "ClientIdentityOperationKind." + that name.
QString operationKindName(ClientIdentityOperationKind kind);
std::optional<ClientIdentityOperationKind> operationKindFromName(const QString& name);

struct ReplacementKey {
    QString publicKeyText; // standard base64 of the SPKI
    RsaKeyPair pair;
};

struct PendingKeyOperation {
    QString airportId;
    QString deviceId;
    qint64 accountGeneration = 0;
    QString accountOwner;
    ClientIdentityOperationKind kind = ClientIdentityOperationKind::registerKey;
    QString logicalRequestId;
    QString requestFingerprint;
    QString operationId;
    qint64 operationCreatedAt = 0;
    QString currentKey;
    ReplacementKey replacementKey;
    Json requestBody = Json::object(); // read-only once made

    // The stored entry, with the private key given as its blob text.
    Json toEntry(const QString& privateKeyText) const;
    // Reads an entry; decodePair turns (private-key text, public-key text) into the pair.
    // Throws IdentityFormatError for a member of the wrong type, and whatever decodePair throws.
    static PendingKeyOperation fromEntry(
        const Json& entry, const std::function<RsaKeyPair(const QString& privateKey, const QString& publicKey)>& decodePair);

    // Equal in everything but the private key and the body.
    bool sameOperation(const PendingKeyOperation& other) const;
    // Whether a stored entry names this operation (read by the same members).
    bool matchesEntry(const Json& entry) const;
};
