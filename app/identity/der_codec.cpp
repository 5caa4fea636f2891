#include "app/identity/der_codec.h"

#include "app/identity/identity_errors.h"
#include "app/runtime/app_error.h"

namespace {

constexpr quint8 kSequence = 0x30;
constexpr quint8 kBitString = 0x03;
constexpr quint8 kInteger = 0x02;

// 06 09 2A 86 48 86 F7 0D 01 01 01 (rsaEncryption), then NULL.
const QByteArray& rsaAlgorithm()
{
    static const QByteArray algorithm = Der::sequence({ QByteArray::fromHex("06092a864886f70d010101"), QByteArray::fromHex("0500") });
    return algorithm;
}

quint8 at(const QByteArray& bytes, qsizetype pos)
{
    if (pos < 0 || pos >= bytes.size())
        throw DerIndexError();
    return static_cast<quint8>(bytes[pos]);
}

// A DER length at pos; pos moves past it. More than four length bytes cannot be a length
// of anything this reader is given.
qsizetype readLength(const QByteArray& bytes, qsizetype& pos)
{
    const quint8 first = at(bytes, pos++);
    if (first < 0x80)
        return first;
    const int count = first & 0x7f;
    if (count == 0 || count > 4)
        throw DerIndexError();
    quint64 length = 0;
    for (int i = 0; i < count; ++i)
        length = (length << 8) | at(bytes, pos++);
    return qsizetype(length);
}

void expectTag(const QByteArray& bytes, qsizetype& pos, quint8 tag, const char* message)
{
    if (at(bytes, pos) != tag)
        throw ArgumentError(QStringLiteral("der"), QString::fromLatin1(message));
    ++pos;
}

QByteArray readIntegerContent(const QByteArray& bytes, qsizetype& pos)
{
    const qsizetype length = readLength(bytes, pos);
    if (length > bytes.size() - pos)
        throw DerIndexError();
    const QByteArray content = bytes.mid(pos, length);
    pos += length;
    return Der::unsignedBytes(content);
}

} // namespace

namespace Der {

QByteArray unsignedBytes(const QByteArray& magnitude)
{
    qsizetype first = 0;
    while (first < magnitude.size() && magnitude[first] == '\0')
        ++first;
    if (first == magnitude.size())
        return QByteArray(1, '\0');
    return magnitude.mid(first);
}

QByteArray uint32BigEndian(quint32 n)
{
    QByteArray out(4, Qt::Uninitialized);
    out[0] = char((n >> 24) & 0xff);
    out[1] = char((n >> 16) & 0xff);
    out[2] = char((n >> 8) & 0xff);
    out[3] = char(n & 0xff);
    return out;
}

QByteArray tlv(quint8 tag, const QByteArray& content)
{
    const qsizetype length = content.size();
    QByteArray out;
    out.reserve(length + 5);
    out.append(char(tag));
    if (length <= 127) {
        out.append(char(length));
    } else if (length <= 255) {
        out.append(char(0x81));
        out.append(char(length));
    } else if (length <= 65535) {
        out.append(char(0x82));
        out.append(char((length >> 8) & 0xff));
        out.append(char(length & 0xff));
    } else {
        out.append(char(0x83));
        out.append(char((length >> 16) & 0xff));
        out.append(char((length >> 8) & 0xff));
        out.append(char(length & 0xff));
    }
    out.append(content);
    return out;
}

QByteArray sequence(const QList<QByteArray>& elements)
{
    QByteArray content;
    for (const QByteArray& element : elements)
        content.append(element);
    return tlv(kSequence, content);
}

QByteArray bitString(const QByteArray& content)
{
    return tlv(kBitString, QByteArray(1, '\0') + content);
}

QByteArray integer(const QByteArray& magnitude)
{
    QByteArray value = unsignedBytes(magnitude);
    if (static_cast<quint8>(value[0]) & 0x80)
        value.prepend('\0');
    while (value.size() >= 2 && value[0] == '\0' && !(static_cast<quint8>(value[1]) & 0x80))
        value.remove(0, 1);
    return tlv(kInteger, value);
}

QByteArray encodeSpki(const RsaPublicKey& key)
{
    const QByteArray rsaPublicKey = sequence({ integer(key.modulus), integer(key.exponent) });
    return sequence({ rsaAlgorithm(), bitString(rsaPublicKey) });
}

RsaPublicKey parseSpki(const QByteArray& der)
{
    qsizetype pos = 0;
    expectTag(der, pos, kSequence, "Invalid SPKI: expected SEQUENCE");
    readLength(der, pos);
    expectTag(der, pos, kSequence, "Invalid SPKI: expected AlgorithmIdentifier");
    pos += readLength(der, pos);
    expectTag(der, pos, kBitString, "Invalid SPKI: expected BIT STRING");
    readLength(der, pos);
    at(der, pos++); // unused bits
    expectTag(der, pos, kSequence, "Invalid SPKI: expected RSAPublicKey SEQUENCE");
    readLength(der, pos);
    expectTag(der, pos, kInteger, "Invalid SPKI: expected modulus INTEGER");
    RsaPublicKey key;
    key.modulus = readIntegerContent(der, pos);
    expectTag(der, pos, kInteger, "Invalid SPKI: expected exponent INTEGER");
    key.exponent = readIntegerContent(der, pos);
    return key;
}

RsaPrivateKey readPrivateKeyNumbers(const QByteArray& blob, qsizetype start)
{
    QByteArray fields[4];
    qsizetype pos = start;
    for (QByteArray& field : fields) {
        if (pos < 0 || blob.size() - pos < 4)
            throw DerIndexError();
        quint32 length = 0;
        for (int i = 0; i < 4; ++i)
            length = (length << 8) | static_cast<quint8>(blob[pos + i]);
        pos += 4;
        if (length & 0x80000000u)
            throw IdentityFormatError(QStringLiteral("invalid private key field length"));
        if (length == 0)
            throw IdentityFormatError(QStringLiteral("empty private key field"));
        if (qsizetype(length) > blob.size() - pos)
            throw DerIndexError();
        field = unsignedBytes(blob.mid(pos, length));
        pos += length;
    }
    RsaPrivateKey key;
    key.modulus = fields[0];
    key.privateExponent = fields[1];
    key.prime1 = fields[2];
    key.prime2 = fields[3];
    return key;
}

} // namespace Der
