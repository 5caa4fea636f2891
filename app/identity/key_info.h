#pragma once

// The metadata of one session key. Its JSON form always has all four members:
// {"key_id": text, "source": "local" | "remote" | "derived", "created_at": integer,
// "expires_at": integer or null}; null means the key does not expire.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

enum class KeySource { local, remote, derived };

// "local", "remote", "derived"; the text form is "KeySource." + that name.
QString keySourceName(KeySource source);
std::optional<KeySource> keySourceFromName(const QString& name);

struct KeyInfo {
    QString keyId;
    KeySource source = KeySource::remote;
    qint64 createdAt = 0;
    std::optional<qint64> expiresAt;

    // Expired once its last second has passed: expiresAt strictly before now.
    bool isExpired(qint64 nowSeconds) const { return expiresAt && *expiresAt < nowSeconds; }

    Json toJson() const;
    // Throws IdentityFormatError unless every member has its type.
    static KeyInfo fromJson(const Json& json);

    bool operator==(const KeyInfo&) const = default;
};
