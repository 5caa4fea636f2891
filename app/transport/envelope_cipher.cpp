#include "app/transport/envelope_cipher.h"

#include "app/platform/crypto.h"
#include "app/runtime/app_error.h"
#include "app/runtime/clock.h"

#include <QStringDecoder>

EnvelopeCipher::EnvelopeCipher(QByteArray key)
    : m_key(std::move(key))
{
    if (m_key.size() != Crypto::kAesKeyBytes) {
        Crypto::wipe(m_key);
        throw ArgumentError(QStringLiteral("key"), QStringLiteral("Master key must be 32 bytes"));
    }
}

EnvelopeCipher::~EnvelopeCipher()
{
    Crypto::wipe(m_key);
}

EncryptedEnvelope EnvelopeCipher::encryptBytes(const QByteArray& plaintext) const
{
    EncryptedEnvelope envelope;
    envelope.nonce = Crypto::randomBytes(Crypto::kGcmNonceBytes);
    const QByteArray sealed = Crypto::aes256GcmSeal(m_key, envelope.nonce, plaintext);
    envelope.ciphertext = sealed.left(sealed.size() - Crypto::kGcmTagBytes);
    envelope.tag = sealed.right(Crypto::kGcmTagBytes);
    envelope.timestamp = Clock::instance().wallNowMs() / 1000;
    return envelope;
}

EncryptedEnvelope EnvelopeCipher::encryptText(const QString& plaintext) const
{
    return encryptBytes(plaintext.toUtf8());
}

std::optional<QByteArray> EnvelopeCipher::decryptBytes(const EncryptedEnvelope& envelope) const
{
    return Crypto::aes256GcmOpen(m_key, envelope.nonce, envelope.ciphertext + envelope.tag);
}

std::optional<QString> EnvelopeCipher::decryptText(const EncryptedEnvelope& envelope) const
{
    const std::optional<QByteArray> bytes = decryptBytes(envelope);
    if (!bytes)
        return std::nullopt;
    QStringDecoder strict(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = strict.decode(*bytes);
    if (strict.hasError())
        return std::nullopt;
    return text;
}
