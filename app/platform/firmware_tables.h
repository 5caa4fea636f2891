#pragma once

// The firmware tables of the machine, in the shape of the Windows call that hands them
// out: a first call with no buffer answers the size, a second call fills a buffer of that
// size. Provider 'RSMB' table 0 is the raw SMBIOS data: an 8-byte header (calling method,
// major and minor version, DMI revision, table length as little-endian 32 bits) followed by
// the structure table.
//
// Threads: reentrant.

#include <QtGlobal>

class FirmwareTables {
public:
    static constexpr quint32 kRawSmbiosProvider = 0x52534D42; // 'RSMB'

    virtual ~FirmwareTables() = default;

    // Bytes of the table (size of the data when buffer is null or too small, written bytes
    // otherwise); 0 when there is no such table. Throws when the platform call itself fails.
    virtual quint32 getSystemFirmwareTable(quint32 provider, quint32 tableId, void* buffer, quint32 size) = 0;

    // Linux: /sys/firmware/dmi/tables (usually readable by root only).
    static FirmwareTables& system();
};
