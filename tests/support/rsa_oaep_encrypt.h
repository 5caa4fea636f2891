#pragma once

// What the service does with the public key a client registers: RSA-OAEP encryption to the
// SPKI it was sent, written straight against OpenSSL so that it shares nothing with the
// client's own RSA code.

#include <QByteArray>
#include <QString>

#include <optional>

enum class OaepHash { sha256, sha1 };

// None when the text is not base64 of an RSA SPKI.
std::optional<QByteArray> oaepEncryptToSpki(const QString& spkiBase64, const QByteArray& plaintext, OaepHash hash = OaepHash::sha256);
