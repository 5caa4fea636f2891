/*
 * Encodes a single-question DNS query byte by byte and walks a reply just far enough to find its
 * first IPv4 address. The parser steps over the echoed question, then over each record in turn,
 * and gives up as soon as a length would run past the datagram. Two text helpers screen address
 * lists, so a caller gets the first plain IPv4 entry outside the fake range.
 */
#include "app/nodes/latency/dns_probe_message.h"

#include <QHostAddress>

namespace {

// Unchecked: the caller must know that at + 1 is inside data. The quint8 casts keep a byte of 0x80
// or more from being sign-extended into the high half.
quint16 read16(const QByteArray& data, qsizetype at)
{
    return static_cast<quint16>((static_cast<quint8>(data[at]) << 8) | static_cast<quint8>(data[at + 1]));
}

void append16(QByteArray& out, quint16 value)
{
    out.append(static_cast<char>(value >> 8));
    out.append(static_cast<char>(value & 0xff));
}

} // namespace

QByteArray buildDnsQuery(quint16 id, const QString& host)
{
    QByteArray out;
    append16(out, id);
    append16(out, 0x0100);
    append16(out, 1);
    append16(out, 0);
    append16(out, 0);
    append16(out, 0);
    // Empty parts are dropped, so "example.com." encodes like "example.com": 7, "example", 3,
    // "com". The limit counts UTF-8 bytes, because the top two bits of a length byte are reserved
    // for compression pointers.
    for (const QString& label : host.split(u'.', Qt::SkipEmptyParts)) {
        const QByteArray bytes = label.toUtf8();
        if (bytes.size() > 63)
            return {};
        out.append(static_cast<char>(bytes.size()));
        out.append(bytes);
    }
    out.append('\0');
    append16(out, 1);
    append16(out, 1);
    return out;
}

qsizetype skipDnsName(const QByteArray& datagram, qsizetype offset)
{
    // Each step moves forward, and a pointer ends the name without being followed, so a
    // compression loop cannot make this run in circles.
    while (offset >= 0 && offset < datagram.size()) {
        const quint8 length = static_cast<quint8>(datagram[offset]);
        if (length == 0)
            return offset + 1;
        if ((length & 0xC0) == 0xC0)
            return offset + 2 <= datagram.size() ? offset + 2 : -1;
        // A label may claim more bytes than are left; the loop condition then fails and the result
        // is -1.
        offset += 1 + length;
    }
    return -1;
}

std::optional<QString> parseDnsAnswer(const QByteArray& datagram, quint16 expectedId)
{
    if (datagram.size() < 12 || read16(datagram, 0) != expectedId)
        return std::nullopt;
    if ((static_cast<quint8>(datagram[3]) & 0x0F) != 0)
        return std::nullopt;
    const quint16 answers = read16(datagram, 6);
    if (answers == 0)
        return std::nullopt;
    // Expects one echoed question. For example.com the name takes 13 bytes, so it ends at 25, and
    // the 4 bytes of type and class put the first record at 29.
    qsizetype offset = skipDnsName(datagram, 12);
    if (offset < 0 || offset + 4 > datagram.size())
        return std::nullopt;
    offset += 4;
    for (quint16 i = 0; i < answers; ++i) {
        const qsizetype nameEnd = skipDnsName(datagram, offset);
        // Ten fixed bytes follow a record's name: type 2, class 2, TTL 4, data length 2. That is
        // why the length is read at + 8.
        if (nameEnd < 0 || datagram.size() - nameEnd < 10)
            break;
        const quint16 type = read16(datagram, nameEnd);
        const quint16 length = read16(datagram, nameEnd + 8);
        const qsizetype next = nameEnd + 10 + length;
        if (next > datagram.size())
            break;
        // Other records, such as a CNAME ahead of the address, are stepped over.
        if (type == 1 && length == 4) {
            const qsizetype data = nameEnd + 10;
            return QStringLiteral("%1.%2.%3.%4")
                .arg(static_cast<quint8>(datagram[data]))
                .arg(static_cast<quint8>(datagram[data + 1]))
                .arg(static_cast<quint8>(datagram[data + 2]))
                .arg(static_cast<quint8>(datagram[data + 3]));
        }
        offset = next;
    }
    return std::nullopt;
}

bool isFakeIp(const QString& text)
{
    const QStringList parts = text.split(u'.');
    return parts.size() == 4 && parts[0] == u"198" && (parts[1] == u"18" || parts[1] == u"19");
}

std::optional<QString> firstUsableIPv4(const QStringList& addresses)
{
    for (const QString& text : addresses) {
        QHostAddress address;
        // Comparing with toString() admits only the canonical spelling, so text can be returned as
        // it is.
        if (address.setAddress(text) && address.protocol() == QAbstractSocket::IPv4Protocol && address.toString() == text
            && !isFakeIp(text))
            return text;
    }
    return std::nullopt;
}
