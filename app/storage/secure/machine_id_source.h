#pragma once

// The hardware identifier of this build: the installation's machine id, from
// /etc/machine-id, else /var/lib/dbus/machine-id. Every user can read it and it stays the
// same across runs. The text is the 32 lower-case hex digits (what the host facts answer).
//
//   a valid id                               ok      "machine_id_ok"
//   no file, or an empty, malformed or all-zero id   absent  "machine_id_none"
//   a file that exists but cannot be read    failed  "machine_id_load"

#include "app/storage/secure/hardware_id_source.h"

#include <QStringList>

class MachineIdSource final : public HardwareIdSource {
public:
    // The files tried in order; tests point them elsewhere.
    explicit MachineIdSource(QStringList paths = defaultPaths());

    static QStringList defaultPaths();

    QString via() const override { return QStringLiteral("machine_id"); }
    Future<HardwareIdRead> read() override { return Future<HardwareIdRead>::ready(readNow()); }
    HardwareIdRead readNow() const;

private:
    QStringList m_paths;
};
