#include "app/storage/secure_envelope.h"

#include "app/platform/crypto.h"
#include "app/storage/secure_storage_state_error.h"

#include <QByteArrayView>
#include <QStringDecoder>
#include <QStringList>

#include <algorithm>

namespace {

constexpr int kMinimumGcmBody = Crypto::kGcmNonceBytes + Crypto::kGcmTagBytes; // 28
constexpr int kLegacyIvBytes = 16;
constexpr int kLegacyTagBytes = 32;
constexpr int kMinimumLegacyBody = kLegacyIvBytes + kLegacyTagBytes; // 48

// Key sources under which the master key may seal new values.
bool isWritableKeySource(const QString& source)
{
    static const QStringList writable = { QStringLiteral("canonical"), QStringLiteral("legacy_full"), QStringLiteral("legacy_absent"),
        QStringLiteral("legacy_noid_proven"), QStringLiteral("legacy_waived") };
    return writable.contains(source);
}

std::optional<QString> secureEnvelopeStrictUtf8(const QByteArray& bytes)
{
    // A leading U+FEFF is part of the value: Qt would drop it unless told otherwise.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QByteArray bigEndian32(quint32 value)
{
    QByteArray out(4, Qt::Uninitialized);
    out[0] = char((value >> 24) & 0xff);
    out[1] = char((value >> 16) & 0xff);
    out[2] = char((value >> 8) & 0xff);
    out[3] = char(value & 0xff);
    return out;
}

} // namespace

QByteArray SecureEnvelope::subKey(const QByteArray& key, const QString& prefKey)
{
    QByteArray message = QByteArray(kSubKeyLabel) + prefKey.toUtf8();
    return Crypto::hmacSha256(key, message);
}

QString SecureEnvelope::sealWithNonce(const QString& value, const QString& prefKey, const QByteArray& writeKey, const QByteArray& nonce)
{
    QByteArray key = subKey(writeKey, prefKey);
    QByteArray sealed = value.toUtf8();
    try {
        Crypto::aes256GcmSealInPlace(key, nonce, sealed);
    } catch (...) {
        Crypto::wipe(key);
        Crypto::wipe(sealed);
        throw;
    }
    Crypto::wipe(key);
    // The body is nonce followed by ciphertext. A 12-byte nonce is whole base64 groups, so
    // the two parts encode one after the other; the ciphertext goes in slices straight into
    // the text, which holds megabytes for the node snapshot.
    static_assert(Crypto::kGcmNonceBytes % 3 == 0);
    constexpr qsizetype kSliceBytes = 48 * 1024;
    QString stored;
    stored.reserve(qsizetype(sizeof kPrefixV3) + 4 * ((nonce.size() + sealed.size() + 2) / 3));
    stored.append(QLatin1String(kPrefixV3));
    stored.append(QLatin1String(nonce.toBase64()));
    for (qsizetype offset = 0; offset < sealed.size(); offset += kSliceBytes)
        stored.append(QLatin1String(sealed.mid(offset, kSliceBytes).toBase64()));
    return stored;
}

QString SecureEnvelope::seal(
    const QString& value, const QString& prefKey, const SealKeyState& state, const std::function<QByteArray(int)>& random)
{
    const QByteArray key = writeKey(state); // refused before any nonce is drawn
    return sealWithNonce(value, prefKey, key, random(Crypto::kGcmNonceBytes));
}

QByteArray SecureEnvelope::writeKey(const SealKeyState& state)
{
    if (!state.masterKey || !isWritableKeySource(state.keySource))
        throw SecureStorageStateError(QStringLiteral("secure storage has no write key"));
    if (state.wrapMode && !state.ready)
        throw SecureStorageStateError(QStringLiteral("secure storage seal gate closed"));
    return *state.masterKey;
}

namespace {

std::optional<QStringView> afterPrefix(QStringView stored, const char* prefix)
{
    const QLatin1StringView text(prefix);
    return stored.startsWith(text) ? std::optional(stored.sliced(text.size())) : std::nullopt;
}

std::optional<QByteArrayView> afterPrefix(QByteArrayView stored, const char* prefix)
{
    const QByteArrayView text(prefix);
    return stored.startsWith(text) ? std::optional(stored.sliced(text.size())) : std::nullopt;
}

// The text as the bytes Qt's decoder reads, or none when it is not all ASCII.
std::optional<QByteArray> asciiOf(QStringView text)
{
    if (std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() > 0x7f; }))
        return std::nullopt;
    return text.toLatin1();
}

std::optional<QByteArray> asciiOf(QByteArrayView text)
{
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7f; }))
        return std::nullopt;
    return QByteArray::fromRawData(text.data(), text.size()); // read in place: the caller's bytes outlive the call
}

// The envelope's body after prefix, decoded: a text, or the Latin-1 bytes of one (the
// preferences file's form of a long text), with the same answer.
template <typename View> std::optional<QByteArray> decodeBody(View stored, const char* prefix, int minimumBytes)
{
    const std::optional<View> afterIt = afterPrefix(stored, prefix);
    if (!afterIt)
        return std::nullopt;
    const View rest = *afterIt;
    std::optional<QByteArray> body;
    if (rest.size() % 4 == 0) {
        body = Crypto::decodeBase64(rest);
    } else {
        // Without its padding: Qt's decoder accepts that, and so did every earlier build.
        const std::optional<QByteArray> ascii = asciiOf(rest);
        if (!ascii)
            return std::nullopt;
        auto decoded = QByteArray::fromBase64Encoding(*ascii, QByteArray::AbortOnBase64DecodingErrors);
        if (decoded)
            body = std::move(decoded.decoded);
    }
    if (!body || body->size() < minimumBytes)
        return std::nullopt;
    return body;
}

} // namespace

std::optional<QString> SecureEnvelope::openWith(const QByteArray& key, const QString& stored, const QString& prefKey, Generation generation)
{
    const char* prefix = generation == Generation::V3 ? kPrefixV3 : kPrefixV2;
    return openBody(key, decodeBody(QStringView(stored), prefix, kMinimumGcmBody), prefKey);
}

std::optional<QString> SecureEnvelope::openV3Latin1(const QByteArray& key, const QByteArray& stored, const QString& prefKey)
{
    return openBody(key, decodeBody(QByteArrayView(stored), kPrefixV3, kMinimumGcmBody), prefKey);
}

std::optional<QString> SecureEnvelope::openBody(const QByteArray& key, std::optional<QByteArray> body, const QString& prefKey)
{
    if (!body)
        return std::nullopt;
    QByteArray entryKey;
    QByteArray plain = std::move(*body); // opened where it was decoded
    bool opened = false;
    try {
        entryKey = subKey(key, prefKey);
        const QByteArray nonce = plain.left(Crypto::kGcmNonceBytes);
        plain.remove(0, Crypto::kGcmNonceBytes);
        opened = Crypto::aes256GcmOpenInPlace(entryKey, nonce, plain);
    } catch (...) {
        opened = false;
    }
    Crypto::wipe(entryKey);
    if (!opened) {
        Crypto::wipe(plain);
        return std::nullopt;
    }
    std::optional<QString> text = secureEnvelopeStrictUtf8(plain);
    Crypto::wipe(plain);
    return text;
}

QByteArray SecureEnvelope::legacyV1Key(const LegacyV1KeyInputs& inputs)
{
    QStringList parts { inputs.passphrase };
    if (inputs.hostName)
        parts << *inputs.hostName;
    parts << inputs.platform;
    if (inputs.osVersion)
        parts << *inputs.osVersion;
    if (inputs.home && !inputs.home->isEmpty())
        parts << *inputs.home;
    QByteArray seed = parts.join(QLatin1Char(':')).toUtf8();
    QByteArray key = Crypto::sha256(seed);
    Crypto::wipe(seed);
    const QByteArray suffix = ":" + inputs.passphrase.toUtf8();
    for (int i = 0; i < kLegacyV1Rounds; ++i) {
        QByteArray next = Crypto::hmacSha256(key, QByteArray::number(i) + suffix);
        Crypto::wipe(key);
        key = next;
    }
    return key;
}

std::optional<QString> SecureEnvelope::openLegacyV1(const QString& stored, const QByteArray& legacyKey)
{
    const std::optional<QByteArray> body = decodeBody(QStringView(stored), kPrefixV1, kMinimumLegacyBody);
    if (!body)
        return std::nullopt;
    const QByteArray iv = body->left(kLegacyIvBytes);
    const QByteArray tag = body->right(kLegacyTagBytes);
    const QByteArray cipher = body->mid(kLegacyIvBytes, body->size() - kMinimumLegacyBody);
    QByteArray plain;
    try {
        if (!Crypto::constantTimeEquals(Crypto::hmacSha256(legacyKey, iv + cipher), tag))
            return std::nullopt;
        plain.resize(cipher.size());
        for (qsizetype offset = 0; offset < cipher.size(); offset += Crypto::kSha256Bytes) {
            QByteArray block = Crypto::hmacSha256(legacyKey, iv + bigEndian32(quint32(offset / Crypto::kSha256Bytes)));
            const qsizetype end = std::min<qsizetype>(offset + Crypto::kSha256Bytes, cipher.size());
            for (qsizetype i = offset; i < end; ++i)
                plain[i] = char(cipher[i] ^ block[i - offset]);
            Crypto::wipe(block);
        }
    } catch (...) {
        Crypto::wipe(plain);
        return std::nullopt;
    }
    std::optional<QString> text = secureEnvelopeStrictUtf8(plain);
    Crypto::wipe(plain);
    return text;
}

std::optional<QString> SecureEnvelope::openAny(const QString& stored, const QString& prefKey, const EnvelopeOpenKeys& keys)
{
    if (stored.startsWith(QLatin1String(kPrefixV3))) {
        for (const QByteArray& key : keys.v3Keys) {
            if (auto text = openWith(key, stored, prefKey, Generation::V3))
                return text;
        }
        return std::nullopt;
    }
    if (stored.startsWith(QLatin1String(kPrefixV2))) {
        if (!keys.legacyV2Key)
            return std::nullopt;
        return openWith(*keys.legacyV2Key, stored, prefKey, Generation::V2);
    }
    if (stored.startsWith(QLatin1String(kPrefixV1))) {
        if (!keys.legacyV1Key)
            return std::nullopt;
        std::optional<QByteArray> key;
        try {
            key = keys.legacyV1Key();
        } catch (...) {
            return std::nullopt;
        }
        if (!key)
            return std::nullopt;
        std::optional<QString> text = openLegacyV1(stored, *key);
        Crypto::wipe(*key);
        return text;
    }
    return std::nullopt;
}
