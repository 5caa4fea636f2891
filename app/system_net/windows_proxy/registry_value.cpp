/*
 * Converts between raw registry bytes and typed values, as little-endian UTF-16 text or a 32-bit
 * number, whatever the host's byte order.
 */
#include "app/system_net/windows_proxy/registry_value.h"

#include <QtEndian>

std::optional<QString> RegistryValue::text() const
{
    if (type != kString && type != kExpandString)
        return std::nullopt;
    // Too short for one UTF-16 unit: empty text, while none is kept for a wrong type.
    if (data.size() < 2)
        return QString();
    // An odd last byte is ignored: 5 bytes give 2 units.
    const qsizetype units = data.size() / 2;
    QString result;
    result.reserve(units);
    for (qsizetype i = 0; i < units; ++i)
        result.append(QChar(qFromLittleEndian<quint16>(data.constData() + 2 * i)));
    while (result.endsWith(QChar(u'\0')))
        result.chop(1);
    return result;
}

std::optional<quint32> RegistryValue::number() const
{
    if (type != kDword || data.size() != 4)
        return std::nullopt;
    return qFromLittleEndian<quint32>(data.constData());
}

QByteArray RegistryValue::encodeString(const QString& text)
{
    QByteArray bytes;
    // One extra unit holds the terminator, so "ab" takes 6 bytes; text() strips it again.
    bytes.resize((text.size() + 1) * 2);
    for (qsizetype i = 0; i < text.size(); ++i)
        qToLittleEndian<quint16>(text.at(i).unicode(), bytes.data() + 2 * i);
    qToLittleEndian<quint16>(0, bytes.data() + 2 * text.size());
    return bytes;
}

QByteArray RegistryValue::encodeDword(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian<quint32>(value, bytes.data());
    return bytes;
}
