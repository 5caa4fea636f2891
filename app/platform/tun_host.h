#pragma once

// What TUN mode needs of the machine and the process: the host's architecture, the
// process's rights to create a TUN device, the driver, the driver installer beside the
// executable, and the elevated restart of the running program. On Windows these are
// IsWow64Process2, IsUserAnAdmin, the Wintun service and ShellExecuteW "runas"; on Linux
// /dev/net/tun, root or CAP_NET_ADMIN, and pkexec.
//
// Threads: main thread.

#include "app/runtime/future.h"

#include <QString>
#include <QStringList>

#include <optional>

// How an elevated start ended: started (the current process then ends), declined at the
// consent prompt, or failed otherwise.
enum class ShellExecuteRunAsResult { spawned, cancelled, failed };

QString shellExecuteRunAsResultText(ShellExecuteRunAsResult result);

class TunHost {
public:
    virtual ~TunHost() = default;

    // The host cannot run the TUN driver's library (Windows on ARM64). False when the
    // question cannot be answered.
    virtual bool isArm64Host() = 0;
    // The process may create the TUN device. False when the question cannot be answered.
    virtual bool isElevated() = 0;
    virtual bool isTunDriverRegistered() = 0;
    // The driver installer shipped beside the executable; none where the platform has none.
    virtual std::optional<QString> driverInstallerPath() = 0;

    virtual QString executablePath() = 0;
    // The arguments the process was started with, after the program.
    virtual QStringList startArguments() = 0;
    virtual Future<ShellExecuteRunAsResult> spawnElevated(const QString& executable, const QStringList& arguments) = 0;
    // Ends the process with the code (from the event loop).
    virtual void exitProcess(int code) = 0;

    static TunHost& system();
};
