#include "app/routing/rules/rule_blob_codec.h"

#include "app/routing/routing_errors.h"
#include "app/routing/rule_text.h"

#include <cstring>

namespace {

constexpr char kMagic[4] = { 'T', 'W', 'R', 'B' };
constexpr quint32 kMaxHighWord = 0x1FFFFF; // below 2^53 seconds
constexpr qint64 kMaxAbsMs = 8640000000000000LL;

void putU16(QByteArray& out, quint16 v)
{
    out.append(char(v & 0xFF));
    out.append(char(v >> 8));
}

void putU32(QByteArray& out, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out.append(char((v >> (8 * i)) & 0xFF));
}

void putList(QByteArray& out, const QStringList& items)
{
    const qsizetype countAt = out.size();
    putU32(out, 0);
    quint32 kept = 0;
    for (const QString& item : items) {
        const QByteArray utf8 = item.toUtf8();
        if (utf8.size() > 65535)
            continue;
        putU16(out, quint16(utf8.size()));
        out.append(utf8);
        ++kept;
    }
    for (int i = 0; i < 4; ++i)
        out[countAt + i] = char((kept >> (8 * i)) & 0xFF);
}

class Reader {
public:
    explicit Reader(const QByteArray& bytes)
        : m_data(reinterpret_cast<const unsigned char*>(bytes.constData()))
        , m_size(bytes.size())
    {
    }

    qsizetype position() const { return m_pos; }
    qsizetype remaining() const { return m_size - m_pos; }

    const unsigned char* take(qsizetype n)
    {
        if (n > remaining())
            throw RoutingRulesBinaryDecodeException(QStringLiteral("truncated at offset %1 (need %2, have %3)")
                                                        .arg(QString::number(m_pos), QString::number(n), QString::number(remaining())));
        const unsigned char* at = m_data + m_pos;
        m_pos += n;
        return at;
    }

    quint8 u8() { return *take(1); }
    quint16 u16()
    {
        const unsigned char* p = take(2);
        return quint16(p[0] | (p[1] << 8));
    }
    quint32 u32()
    {
        const unsigned char* p = take(4);
        return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
    }

    QString text(qsizetype length)
    {
        const qsizetype at = m_pos;
        const unsigned char* p = take(length);
        std::optional<QString> decoded = decodeStrictUtf8(reinterpret_cast<const char*>(p), length);
        if (!decoded)
            throw RuleFormatError(QStringLiteral("Invalid UTF-8 in rule blob at offset %1").arg(at));
        return *std::move(decoded);
    }

    QStringList list()
    {
        const quint32 count = u32();
        const qsizetype left = remaining();
        if (qsizetype(count) > left / 2)
            throw RoutingRulesBinaryDecodeException(QStringLiteral("section count %1 exceeds upper bound %2 (remaining bytes %3)")
                                                        .arg(QString::number(count), QString::number(left / 2), QString::number(left)));
        QStringList items;
        items.reserve(qsizetype(count));
        for (quint32 i = 0; i < count; ++i)
            items.append(text(u16()));
        return items;
    }

private:
    const unsigned char* m_data;
    qsizetype m_size;
    qsizetype m_pos = 0;
};

} // namespace

QByteArray encodeRuleBlob(const AirportRuleSnapshot& snapshot)
{
    const QByteArray airport = snapshot.airportId.toUtf8();
    if (airport.size() > 255)
        throw ArgumentError(QStringLiteral("airport_id"),
            QStringLiteral("airport_id too long for binary cache format (%1 > 255 bytes)").arg(airport.size()));
    const QByteArray version = snapshot.version.toUtf8();
    if (version.size() > 65535)
        throw ArgumentError(
            QStringLiteral("version"), QStringLiteral("version too long for binary cache format (%1 > 65535 bytes)").arg(version.size()));
    const bool v2 = !snapshot.blockIps.isEmpty() || !snapshot.proxyIps.isEmpty();

    qsizetype estimate = 4 + 1 + 1 + airport.size() + 2 + version.size() + 8 + 6 * 4;
    for (const QStringList* list : snapshot.lists())
        for (const QString& item : *list)
            estimate += 2 + item.size();
    QByteArray out;
    out.reserve(estimate);
    out.append(kMagic, 4);
    out.append(char(v2 ? 2 : 1));
    out.append(char(airport.size()));
    out.append(airport);
    putU16(out, quint16(version.size()));
    out.append(version);
    // Whole seconds of the UTC instant, the fraction dropped towards zero.
    const qint64 seconds = snapshot.fetchedAt.isValid() ? snapshot.fetchedAt.toMSecsSinceEpoch() / 1000 : 0;
    const quint64 u = quint64(seconds);
    putU32(out, quint32(u & 0xFFFFFFFFULL));
    putU32(out, quint32(u >> 32));
    putList(out, snapshot.directDomains);
    putList(out, snapshot.directIps);
    putList(out, snapshot.blockDomains);
    putList(out, snapshot.proxyDomains);
    if (v2) {
        putList(out, snapshot.blockIps);
        putList(out, snapshot.proxyIps);
    }
    return out;
}

AirportRuleSnapshot decodeRuleBlob(const QByteArray& bytes)
{
    Reader r(bytes);
    const unsigned char* magic = r.take(4);
    if (std::memcmp(magic, kMagic, 4) != 0)
        throw RoutingRulesBinaryDecodeException(
            QStringLiteral("bad magic ") + QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(magic), 4).toHex()));
    const quint8 format = r.u8();
    if (format != 1 && format != 2)
        throw RoutingRulesBinaryDecodeException(QStringLiteral("unsupported format version %1 (expected 1 or 2)").arg(format));

    AirportRuleSnapshot snapshot;
    snapshot.airportId = r.text(r.u8());
    snapshot.version = r.text(r.u16());
    const qsizetype timeAt = r.position();
    const quint32 low = r.u32();
    const quint32 high = r.u32();
    if (high > kMaxHighWord)
        throw RoutingRulesBinaryDecodeException(
            QStringLiteral("u64 at offset %1 exceeds the exactly-representable integer range (hi=%2, lo=%3)")
                .arg(QString::number(timeAt), QString::number(high), QString::number(low)));
    const qint64 seconds = qint64((quint64(high) << 32) | low);
    if (seconds > kMaxAbsMs / 1000)
        throw RuleFormatError(QStringLiteral("fetched_at out of the representable time range: %1").arg(seconds));
    snapshot.fetchedAt = QDateTime::fromMSecsSinceEpoch(seconds * 1000, Qt::UTC).toLocalTime();
    snapshot.directDomains = r.list();
    snapshot.directIps = r.list();
    snapshot.blockDomains = r.list();
    snapshot.proxyDomains = r.list();
    if (format == 2) {
        snapshot.blockIps = r.list();
        snapshot.proxyIps = r.list();
    }
    return snapshot;
}
