#include "app/storage/secure/machine_id_source.h"

#include "app/platform/host_facts.h"

#include <QFile>

MachineIdSource::MachineIdSource(QStringList paths)
    : m_paths(std::move(paths))
{
}

QStringList MachineIdSource::defaultPaths()
{
    return { QStringLiteral("/etc/machine-id"), QStringLiteral("/var/lib/dbus/machine-id") };
}

HardwareIdRead MachineIdSource::readNow() const
{
    bool unreadable = false;
    for (const QString& path : m_paths) {
        QFile file(path);
        if (!file.exists())
            continue;
        if (!file.open(QIODevice::ReadOnly)) {
            // Present but not readable: another file may still hold the same id.
            unreadable = true;
            continue;
        }
        const QByteArray bytes = file.read(128);
        if (file.error() != QFileDevice::NoError) {
            unreadable = true;
            continue;
        }
        const QString id = QString::fromLatin1(bytes).trimmed().toLower();
        if (isMachineIdText(id))
            return { HardwareIdStatus::ok, id, QStringLiteral("machine_id_ok") };
    }
    if (unreadable)
        return { HardwareIdStatus::failed, {}, QStringLiteral("machine_id_load") };
    return { HardwareIdStatus::absent, {}, QStringLiteral("machine_id_none") };
}
