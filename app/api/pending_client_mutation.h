#pragma once

// One journaled client mutation: the request's scope, action, parameters and fingerprint, the
// operation identifier and creation time that travel with it as idempotency data, and the
// authority (key identifier, key and session token) it was made with.

#include "app/runtime/json.h"

#include <QByteArray>
#include <QString>

struct PendingClientMutation {
    QString airportId;
    QString deviceId;
    QString accountOwner;
    QString action;
    QString requestFingerprint;
    QString operationId;
    qint64 operationCreatedAt = 0;
    Json params = Json::object();
    bool sessionBound = false;
    QString authorityKeyId;
    QByteArray authorityKey;
    QString authoritySessionToken;

    // Reads and validates a stored record (ApiFormatError, ArgumentError, ApiStateError).
    static PendingClientMutation fromJson(const Json& object);
    void validate() const;
    Json toJson() const;
    // Equal in everything but the parameters.
    bool sameOperation(const PendingClientMutation& other) const;

    // A new lower-case UUID version 4 from the secure random generator.
    static QString newOperationId();
    static bool isOperationId(const QString& text);
    // Non-empty, no white space at either end, no control character, at most maxBytes of UTF-8.
    static bool isCleanText(const QString& text, qsizetype maxBytes);
};

// SHA-256 over "tarnwell/client-mutation-request/v1", a zero byte and six length-prefixed
// fields (tenant, device, owner, action, "1"/"0" for the session binding, the canonical
// parameters), as 64 lower-case hex digits.
QString requestFingerprint(
    const QString& owner, const QString& action, const QString& tenant, const QString& device, const Json& params, bool sessionBound);

// Objects with their keys sorted by UTF-16 code units, no white space anywhere.
QString canonicalJsonText(const Json& value);
// A copy of an object with its keys in that order (nested objects too).
Json sortedJsonObject(const Json& object);
