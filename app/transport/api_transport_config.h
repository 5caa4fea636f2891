#pragma once

// The payload of the signed transport document "api-transport@1": over which REALITY entries
// of the service the core may carry requests to which API origins, whether that path is on,
// until when, and whether plain HTTPS may be used when it fails.

#include "app/runtime/json.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

struct ApiTransportConfig {
    static constexpr qsizetype maxPayloadBytes = 65536;

    QString scope;
    qint64 revision = 0;
    qint64 expiresAt = 0;
    bool enabled = false;
    QStringList origins;
    QList<Json> entries; // address, port, server_name, public_key, short_id, fingerprint
    QStringList platforms;
    QMap<QString, QStringList> addressHints; // entry host -> at most 8 addresses
    bool httpsFallback = true;

    bool isValidAt(qint64 nowUnixSeconds) const { return nowUnixSeconds < expiresAt; }

    // Throws ReplyFormatError with the refusal's name ("config_size", "config_identity",
    // "origins", "origin", "entries", "entry", "address", "server_name", "sni", "public_key",
    // "short_id", "port", "fingerprint", "platforms", "platform", "empty_enabled_config").
    static ApiTransportConfig parse(const QString& payloadText, const QString& tenant);

    // The origin form of an API origin ("https://host[:port]"), or empty when it breaks the rule.
    static QString originOf(const QString& text);
};
