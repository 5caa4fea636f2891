/*
 * Answers a request for the raw SMBIOS table from the files Linux exposes under
 * /sys/firmware/dmi/tables. The table is prefixed with an 8-byte header holding version and
 * length, as in the RawSMBIOSData block of Windows, and the size convention is that of
 * GetSystemFirmwareTable: 0 for nothing, otherwise the full size.
 */
#include "app/platform/firmware_tables.h"

#include "app/runtime/app_error.h"

#include <QByteArray>
#include <QFile>

#include <cstring>
#include <optional>

namespace {

// Missing files answer none; any other read failure throws, as a failing call would.
std::optional<QByteArray> readSysFile(const QString& path)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw AppError(
            QStringLiteral("firmware_table_read"), QStringLiteral("cannot read ") + path + QStringLiteral(": ") + file.errorString());
    QByteArray bytes = file.readAll();
    // readAll() has no failure result of its own, so an error halfway shows only here.
    if (file.error() != QFileDevice::NoError)
        throw AppError(
            QStringLiteral("firmware_table_read"), QStringLiteral("cannot read ") + path + QStringLiteral(": ") + file.errorString());
    return bytes;
}

class LinuxFirmwareTables final : public FirmwareTables {
public:
    quint32 getSystemFirmwareTable(quint32 provider, quint32 tableId, void* buffer, quint32 size) override
    {
        if (provider != kRawSmbiosProvider || tableId != 0)
            return 0;
        const std::optional<QByteArray> table = readSysFile(QStringLiteral("/sys/firmware/dmi/tables/DMI"));
        if (!table || table->isEmpty())
            return 0;
        // The entry point supplies only the version; without it, or with an unknown anchor, the
        // version stays 0.0.
        const std::optional<QByteArray> entry = readSysFile(QStringLiteral("/sys/firmware/dmi/tables/smbios_entry_point"));
        quint8 major = 0;
        quint8 minor = 0;
        // The two anchors differ in length, which puts the version one byte later in the _SM3_
        // form. The size checks cover the highest index read.
        if (entry && entry->startsWith("_SM3_") && entry->size() > 8) {
            major = quint8(entry->at(7));
            minor = quint8(entry->at(8));
        } else if (entry && entry->startsWith("_SM_") && entry->size() > 7) {
            major = quint8(entry->at(6));
            minor = quint8(entry->at(7));
        }
        const quint32 length = quint32(table->size());
        QByteArray raw(8, '\0');
        raw[1] = char(major);
        raw[2] = char(minor);
        // Stores the length of the table alone, lowest byte first: 0x1234 gives 34 12 00 00 in
        // bytes 4 to 7.
        for (int i = 0; i < 4; ++i)
            raw[4 + i] = char((length >> (8 * i)) & 0xff);
        raw += *table;
        const quint32 total = quint32(raw.size());
        // With no buffer or one too small, nothing is written and the needed size is returned,
        // header included: 3008 for a table of 3000 bytes. A caller must compare the result with
        // its own size before using the buffer.
        if (!buffer || size < total)
            return total;
        std::memcpy(buffer, raw.constData(), total);
        return total;
    }
};

} // namespace

FirmwareTables& FirmwareTables::system()
{
    static LinuxFirmwareTables tables;
    return tables;
}
