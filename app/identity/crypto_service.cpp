#include "app/identity/crypto_service.h"

#include "app/identity/identity_errors.h"
#include "app/platform/crypto.h"
#include "app/storage/secure_envelope.h"

CryptoService::~CryptoService()
{
    Crypto::wipe(m_key);
}

void CryptoService::initialize(const QByteArray& key)
{
    if (key.size() != Crypto::kAesKeyBytes)
        throw ArgumentError(QStringLiteral("key"), QStringLiteral("Master key must be 32 bytes"));
    QByteArray copy(key.constData(), key.size());
    Crypto::wipe(m_key);
    m_key = std::move(copy);
    m_initialized = true;
}

void CryptoService::ensureInitialized() const
{
    if (!m_initialized || m_key.isEmpty())
        throw IdentityStateError(QStringLiteral("CryptoService not initialized. Call initialize() first."));
}

const QByteArray& CryptoService::key() const
{
    ensureInitialized();
    return m_key;
}

void CryptoService::wipeCryptoKey()
{
    Crypto::wipe(m_key);
    m_initialized = false;
}

QByteArray CryptoService::hmacSha256(const QByteArray& data, const QByteArray& key) const
{
    return Crypto::hmacSha256(key, data);
}

bool CryptoService::verifyHmacSha256(const QByteArray& data, const QByteArray& expected, const QByteArray& key) const
{
    const QByteArray computed = hmacSha256(data, key);
    if (expected.size() != computed.size())
        return false;
    return Crypto::constantTimeEquals(computed, expected);
}

QByteArray CryptoService::sha256(const QByteArray& data) const
{
    return Crypto::sha256(data);
}

QByteArray CryptoService::hexToBytes(const QString& text) const
{
    if (text.size() % 2 != 0)
        throw IdentityFormatError(QStringLiteral("Hex string has odd length"));
    auto digit = [&text](qsizetype i) {
        const char16_t c = text[i].unicode();
        if (c >= u'0' && c <= u'9')
            return c - u'0';
        if (c >= u'a' && c <= u'f')
            return c - u'a' + 10;
        if (c >= u'A' && c <= u'F')
            return c - u'A' + 10;
        throw IdentityFormatError(QStringLiteral("Invalid hex digit at %1").arg(i));
    };
    QByteArray out;
    out.reserve(text.size() / 2);
    for (qsizetype i = 0; i < text.size(); i += 2)
        out.append(char(digit(i) * 16 + digit(i + 1)));
    return out;
}

QByteArray CryptoService::randomBytes(int n) const
{
    return Crypto::randomBytes(n);
}

QByteArray secureRandomBytes(int n)
{
    return Crypto::randomBytes(n);
}

QByteArray deriveSubKey(const QByteArray& masterKey, const QString& entryName)
{
    return SecureEnvelope::subKey(masterKey, entryName);
}
