#include "app/storage/secure/hardware_identity.h"

QString hardwareIdStatusName(HardwareIdStatus status)
{
    switch (status) {
    case HardwareIdStatus::ok:
        return QStringLiteral("ok");
    case HardwareIdStatus::absent:
        return QStringLiteral("absent");
    case HardwareIdStatus::failed:
        return QStringLiteral("failed");
    }
    return QStringLiteral("failed");
}

HardwareIdentity HardwareIdentity::fromRead(const HardwareIdRead& read, const QString& via, qint64 elapsedMs)
{
    HardwareIdentity identity;
    identity.status = read.status;
    if (read.status == HardwareIdStatus::ok)
        identity.value = read.value;
    identity.via = via;
    identity.detail = read.detail;
    identity.elapsedMs = elapsedMs;
    return identity;
}
