#pragma once

// One reading of the machine's hardware identifier, as secure storage uses it to bind its
// master key to the machine and to decide whether it must lock.

#include <QString>

#include <optional>

enum class HardwareIdStatus { ok, absent, failed };

// "ok", "absent", "failed".
QString hardwareIdStatusName(HardwareIdStatus status);

// What one source read: the identifier only when ok.
struct HardwareIdRead {
    HardwareIdStatus status = HardwareIdStatus::absent;
    QString value;
    QString detail;
};

struct HardwareIdentity {
    HardwareIdStatus status = HardwareIdStatus::absent;
    std::optional<QString> value; // the identifier when ok
    // A platform identity source would select the wrapped-key mode; this build never has one.
    std::optional<QString> platformSource;
    std::optional<QString> platformValue;
    QString via; // the source that produced the reading
    QString detail; // for example "machine_id_ok", "smbios_none", "smbios_load"
    std::optional<QString> errorDetail; // a native read's own detail; none for the sources here
    qint64 elapsedMs = 0;

    bool isOk() const { return status == HardwareIdStatus::ok; }

    static HardwareIdentity fromRead(const HardwareIdRead& read, const QString& via, qint64 elapsedMs);
};
