/*
 * Checks the identifiers of a key operation and builds the bytes that are hashed or signed for it.
 * A refresh takes two steps: refreshTranscript validates the fields and frames them into one byte
 * string, then refreshSignature computes an HMAC over that string. The output must stay
 * byte-exact, because the service checks it.
 */
#include "app/identity/key_operation_wire.h"

#include "app/identity/der_codec.h"
#include "app/platform/crypto.h"

#include <QStringView>

namespace {

bool isSpace(char32_t c)
{
    return (c >= 9 && c <= 13) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028
        || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isControl(char32_t c)
{
    return c <= 31 || (c >= 127 && c <= 159);
}

void appendField(QByteArray& out, const QByteArray& utf8)
{
    // The length in front keeps field borders unambiguous: "ab" then "c" frames differently from
    // "a" then "bc".
    out.append(Der::uint32BigEndian(quint32(utf8.size())));
    out.append(utf8);
}

} // namespace

namespace KeyOperationWire {

bool isTrimmedToken(const QString& text, int maxBytes)
{
    if (text.isEmpty())
        return false;
    // Whole code points are tested, so a surrogate pair counts as one character; first() and
    // last() rely on the empty check above.
    const QList<uint> points = text.toUcs4();
    if (isSpace(points.first()) || isSpace(points.last()))
        return false;
    for (const uint point : points) {
        if (isControl(point))
            return false;
    }
    // The limit counts UTF-8 bytes, not characters: "é" uses two.
    return text.toUtf8().size() <= maxBytes;
}

bool isCanonicalUuid(const QString& text)
{
    if (text.size() != 36)
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Fails both for a dash in the wrong place and for a missing one, such as a digit at index
        // 8.
        if (dash != (c == u'-'))
            return false;
        if (!dash && !((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

QString requestFingerprint(const Json& body)
{
    return Crypto::hex(Crypto::sha256(canonicalJson(body)));
}

std::optional<QByteArray> refreshTranscript(const RefreshTranscriptFields& f)
{
    const int publicKeyBytes = int(f.publicKey.toUtf8().size());
    if (!isTrimmedToken(f.airportId, 128) || !isTrimmedToken(f.deviceId, 64) || !isTrimmedToken(f.currentKeyId, 64) || f.publicKey.isEmpty()
        || publicKeyBytes > kPublicKeyTextMaxBytes || !isCanonicalUuid(f.operationId) || f.operationCreatedAt <= 0 || f.timestamp <= 0)
        return std::nullopt;
    QByteArray out(kRefreshTranscriptLabel);
    // The label is copied only up to its terminator, so the zero byte has to be added by hand.
    out.append('\0');
    appendField(out, f.airportId.toUtf8());
    appendField(out, f.deviceId.toUtf8());
    appendField(out, f.currentKeyId.toUtf8());
    appendField(out, f.publicKey.toUtf8());
    appendField(out, f.operationId.toUtf8());
    appendField(out, QByteArray::number(f.operationCreatedAt));
    appendField(out, QByteArray::number(f.timestamp));
    return out;
}

QString refreshSignature(const QByteArray& transcript, const QString& currentKeyId, const QString& keyHash)
{
    // No separator stands between the two texts: "k1" and "ab" give the HMAC key "k1ab".
    return Crypto::hex(Crypto::hmacSha256(currentKeyId.toUtf8() + keyHash.toUtf8(), transcript));
}

bool isRefreshCredential(const QString& text)
{
    return text.startsWith(QLatin1String(kRefreshCredentialPrefix)) && text.size() <= kRefreshCredentialMaxLength;
}

} // namespace KeyOperationWire
