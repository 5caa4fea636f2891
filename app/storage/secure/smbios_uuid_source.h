#pragma once

// The SMBIOS system UUID as a hardware identifier source: the type-1 structure's UUID from
// the raw firmware table. Built behind the source interface; this build's default source
// is the machine id, since the firmware tables are readable only by root here.
//
//   a UUID was found                                          ok      "smbios_ok"
//   no table, no type-1 structure, an all-0x00 or all-0xFF UUID  absent  "smbios_none"
//   any error while calling, allocating or parsing            failed  "smbios_load"

#include "app/storage/secure/hardware_id_source.h"

#include <QByteArray>

#include <optional>

class FirmwareTables;

class SmbiosUuidSource final : public HardwareIdSource {
public:
    explicit SmbiosUuidSource(FirmwareTables& tables);

    QString via() const override { return QStringLiteral("smbios"); }
    Future<HardwareIdRead> read() override { return Future<HardwareIdRead>::ready(readSmbiosUuid()); }

    HardwareIdRead readSmbiosUuid();
    // The UUID, or none when there is none; throws when the table cannot be had or parsed.
    std::optional<QString> fetchSmbiosUuid();

    // Upper-case 8-4-4-4-12 text of the first type-1 structure longer than 24 bytes, with
    // the first three groups byte-swapped (SMBIOS 2.6 order); none for data shorter than 12
    // bytes, no such structure, or an all-0x00 / all-0xFF UUID. Below version 2.6 it logs
    // that the byte order is assumed.
    static std::optional<QString> parseSmbiosUuid(const QByteArray& raw);

private:
    FirmwareTables& m_tables;
};
