/*
 * Writes a single DNS question and reads the addresses out of a reply, walking the datagram with
 * one byte offset. buildQuery() checks the whole name before it writes anything. parseAnswer()
 * checks the header, steps over the question and then moves from record to record, passing over
 * those it does not use. The 16-bit reads have no bounds check of their own and rely on the size
 * tests made before them.
 */
#include "app/transport/dns_message.h"

#include <QHostAddress>

namespace {

// High byte first, as DNS requires: 0x0102 becomes the bytes 01 02.
void dnsMessagePutU16(QByteArray& out, quint16 value)
{
    out.append(static_cast<char>(value >> 8));
    out.append(static_cast<char>(value & 0xff));
}

// The caller must know that at + 1 is inside the data. The casts stop a byte such as 0x80 from
// being sign-extended into the result.
quint16 u16At(const QByteArray& data, qsizetype at)
{
    return static_cast<quint16>((static_cast<quint8>(data.at(at)) << 8) | static_cast<quint8>(data.at(at + 1)));
}

// Steps over a (possibly compressed) name; -1 when it runs past the datagram.
qsizetype skipName(const QByteArray& data, qsizetype at)
{
    while (at < data.size()) {
        const quint8 length = static_cast<quint8>(data.at(at));
        if (length == 0)
            return at + 1;
        // Two set top bits mark a compression pointer, which takes two bytes and ends the name.
        // Its target is not followed, so pointers that form a loop cannot trap this walk.
        if ((length & 0xC0) == 0xC0)
            return at + 2 <= data.size() ? at + 2 : -1;
        at += 1 + length;
    }
    return -1;
}

} // namespace

std::optional<QByteArray> DnsMessage::buildQuery(const QString& name, quint16 type, quint16 id)
{
    const QByteArray bytes = name.toUtf8();
    if (bytes.isEmpty() || bytes.size() > maxNameBytes)
        return std::nullopt;
    // Splitting keeps empty parts, so "a..b" and a name with a trailing dot are both refused.
    const QList<QByteArray> labels = bytes.split('.');
    for (const QByteArray& label : labels)
        if (label.isEmpty() || label.size() > maxLabelBytes)
            return std::nullopt;

    QByteArray query;
    dnsMessagePutU16(query, id);
    // Flags 0x0100 ask for recursion; the counts after them announce one question and no other
    // records.
    query.append('\x01').append('\x00');
    dnsMessagePutU16(query, 1);
    dnsMessagePutU16(query, 0);
    dnsMessagePutU16(query, 0);
    dnsMessagePutU16(query, 0);
    for (const QByteArray& label : labels) {
        query.append(static_cast<char>(label.size()));
        query.append(label);
    }
    // The zero length byte ends the name; the record type and class 1 (Internet) follow.
    query.append('\0');
    dnsMessagePutU16(query, type);
    dnsMessagePutU16(query, 1);
    return query;
}

QStringList DnsMessage::parseAnswer(const QByteArray& data, quint16 expectedId)
{
    QStringList addresses;
    if (data.size() < 12)
        return addresses;
    if (u16At(data, 0) != expectedId)
        return addresses;
    // The low four bits of byte 3 are the response code, and 0 means no error.
    if ((static_cast<quint8>(data.at(3)) & 0x0F) != 0)
        return addresses;
    const int answers = u16At(data, 6);
    if (answers == 0)
        return addresses;

    qsizetype at = skipName(data, 12);
    if (at < 0)
        return addresses;
    // Skips the question's type and class, two bytes each.
    at += 4;
    for (int i = 0; i < answers && at < data.size(); ++i) {
        at = skipName(data, at);
        // After the name come ten fixed bytes: type 2, class 2, TTL 4, data length 2. Hence the
        // length at offset 8 and the data at offset 10.
        if (at < 0 || data.size() - at < 10)
            break;
        const quint16 type = u16At(data, at);
        const quint16 length = u16At(data, at + 8);
        const qsizetype rdata = at + 10;
        if (type == typeA && length == 4 && rdata + 4 <= data.size()) {
            const QString text = QStringLiteral("%1.%2.%3.%4")
                                     .arg(static_cast<quint8>(data.at(rdata)))
                                     .arg(static_cast<quint8>(data.at(rdata + 1)))
                                     .arg(static_cast<quint8>(data.at(rdata + 2)))
                                     .arg(static_cast<quint8>(data.at(rdata + 3)));
            if (!addresses.contains(text))
                addresses.append(text);
        } else if (type == typeAAAA && length == 16 && rdata + 16 <= data.size()) {
            // QHostAddress shortens the eight groups, so 2001:db8:0:0:0:0:0:1 is listed as
            // 2001:db8::1.
            QStringList groups;
            for (int g = 0; g < 8; ++g)
                groups << QString::number(u16At(data, rdata + 2 * g), 16);
            const QHostAddress parsed(groups.join(QLatin1Char(':')));
            if (!parsed.isNull()) {
                const QString text = parsed.toString();
                if (!addresses.contains(text))
                    addresses.append(text);
            }
        }
        at = rdata + length;
    }
    return addresses;
}
