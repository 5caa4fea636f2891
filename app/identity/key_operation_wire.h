#pragma once

// The byte-exact pieces of a key registration or refresh that the service checks: the token
// rules of identifiers, the canonical request fingerprint, the refresh transcript and its
// HMAC proof of possession of the current key, and the refresh credential's form.
//
// Reentrant.

#include "app/runtime/json.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace KeyOperationWire {

// 30 ASCII bytes shared with the service, followed by one 0x00 byte in the transcript.
inline constexpr char kRefreshTranscriptLabel[] = "tarnwell.v3.client-key-refresh";
// Three lower-case letters and "_": the start of every refresh credential the service issues.
inline constexpr char kRefreshCredentialPrefix[] = "vrc_";
inline constexpr int kRefreshCredentialMaxLength = 128;
inline constexpr int kPublicKeyTextMaxBytes = 16384;

// Non-empty, no white space at either end, no control character, at most maxBytes of UTF-8.
bool isTrimmedToken(const QString& text, int maxBytes);
// 36 characters, "-" at 8, 13, 18 and 23 only, lower-case hex elsewhere.
bool isCanonicalUuid(const QString& text);

// Lower-case hex SHA-256 of the canonical JSON (sorted keys, no blanks) of body.
QString requestFingerprint(const Json& body);

struct RefreshTranscriptFields {
    QString airportId;
    QString deviceId;
    QString currentKeyId;
    QString publicKey;
    QString operationId;
    qint64 operationCreatedAt = 0;
    qint64 timestamp = 0;
};

// The label, 0x00, then the seven fields in order, each a 4-byte big-endian byte count and
// its UTF-8 bytes (the two times as decimal text). None when a field breaks its rule.
std::optional<QByteArray> refreshTranscript(const RefreshTranscriptFields& fields);

// Lower-case hex HMAC-SHA256 of the transcript under the UTF-8 of the current key id
// followed by the key's "aes_hash" text.
QString refreshSignature(const QByteArray& transcript, const QString& currentKeyId, const QString& keyHash);

// The form of a refresh credential: the prefix, at most 128 characters in all.
bool isRefreshCredential(const QString& text);

} // namespace KeyOperationWire
