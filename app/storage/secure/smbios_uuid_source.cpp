#include "app/storage/secure/smbios_uuid_source.h"

#include "app/log/secure_logger.h"
#include "app/platform/firmware_tables.h"

#include <memory>

namespace {

constexpr int kHeaderBytes = 8;
constexpr int kStructureHeaderBytes = 4;
constexpr quint8 kSystemInformationType = 1;
constexpr quint8 kEndOfTableType = 127;
constexpr int kUuidOffset = 8;
constexpr int kUuidBytes = 16;

quint8 byteAt(const QByteArray& data, qsizetype index)
{
    return quint8(data.at(index));
}

QString formatUuid(const QByteArray& b)
{
    static const int order[] = { 3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15 };
    QString text;
    for (int index : order) {
        if (index < 0)
            text += QLatin1Char('-');
        else
            text += QStringLiteral("%1").arg(quint8(b.at(index)), 2, 16, QLatin1Char('0'));
    }
    return text.toUpper();
}

} // namespace

SmbiosUuidSource::SmbiosUuidSource(FirmwareTables& tables)
    : m_tables(tables)
{
}

std::optional<QString> SmbiosUuidSource::parseSmbiosUuid(const QByteArray& raw)
{
    if (raw.size() < kHeaderBytes + kStructureHeaderBytes)
        return std::nullopt;
    const quint8 major = byteAt(raw, 1);
    const quint8 minor = byteAt(raw, 2);
    if (major < 2 || (major == 2 && minor < 6))
        appLog(QStringLiteral("[SmbiosUuid] pre-2.6 SMBIOS version %1.%2; UUID formatting assumes 2.6+ byte order").arg(major).arg(minor));
    quint32 declared = 0;
    for (int i = 0; i < 4; ++i)
        declared |= quint32(byteAt(raw, 4 + i)) << (8 * i);
    const qsizetype end = qMin<qsizetype>(raw.size(), kHeaderBytes + qsizetype(declared));
    qsizetype at = kHeaderBytes;
    while (at + kStructureHeaderBytes <= end) {
        const quint8 type = byteAt(raw, at);
        const quint8 length = byteAt(raw, at + 1);
        if (length < kStructureHeaderBytes || at + length > end)
            return std::nullopt;
        if (type == kSystemInformationType && length > 24) {
            const QByteArray uuid = raw.mid(at + kUuidOffset, kUuidBytes);
            if (uuid == QByteArray(kUuidBytes, '\0') || uuid == QByteArray(kUuidBytes, '\xff'))
                return std::nullopt;
            return formatUuid(uuid);
        }
        if (type == kEndOfTableType)
            return std::nullopt;
        // The strings follow the formatted part and end with two zero bytes.
        qsizetype next = at + length;
        while (next + 1 < end && !(raw.at(next) == '\0' && raw.at(next + 1) == '\0'))
            ++next;
        at = next + 2;
    }
    return std::nullopt;
}

std::optional<QString> SmbiosUuidSource::fetchSmbiosUuid()
{
    const quint32 size = m_tables.getSystemFirmwareTable(FirmwareTables::kRawSmbiosProvider, 0, nullptr, 0);
    if (size == 0)
        return std::nullopt;
    // Owned here and freed on every path, also when parsing throws.
    const std::unique_ptr<char[]> buffer(new char[size]);
    const quint32 written = m_tables.getSystemFirmwareTable(FirmwareTables::kRawSmbiosProvider, 0, buffer.get(), size);
    if (written == 0 || written > size)
        return std::nullopt;
    return parseSmbiosUuid(QByteArray(buffer.get(), qsizetype(written)));
}

HardwareIdRead SmbiosUuidSource::readSmbiosUuid()
{
    try {
        if (const std::optional<QString> uuid = fetchSmbiosUuid())
            return { HardwareIdStatus::ok, *uuid, QStringLiteral("smbios_ok") };
        return { HardwareIdStatus::absent, {}, QStringLiteral("smbios_none") };
    } catch (...) {
        return { HardwareIdStatus::failed, {}, QStringLiteral("smbios_load") };
    }
}
