#pragma once

// The machine check before a TUN connect: refuse a host that cannot run the driver and a
// process without the rights to create the device, install a missing driver with the
// installer beside the executable, report a status for the screens, and restart the
// program elevated when the user asks. The restart first tears the connection down and
// goes ahead only when that teardown is confirmed, so no system proxy is left pointing at
// a port nobody serves.
//
// Threads: main thread; timers on the process clock.

#include "app/platform/process_launcher.h"
#include "app/platform/tun_host.h"
#include "app/runtime/clock.h"
#include "app/storage/settings_types.h"

#include <qcoro/qcorotask.h>

#include <functional>

enum class WindowsTunPreflightStatus { ready, notApplicable, needsAdmin, wintunDriverMissing, arm64Unsupported };

QString windowsTunPreflightStatusText(WindowsTunPreflightStatus status);

class WindowsTunPreflight {
public:
    static constexpr Duration kInstallerLimit = std::chrono::seconds(60);
    static constexpr Duration kKillGrace = std::chrono::seconds(1);
    static constexpr Duration kExitDelay = std::chrono::milliseconds(250);

    using TunnelModeSource = std::function<TunnelMode()>;
    // The disconnect the restart runs first: true when its teardown was confirmed.
    using ConfirmedTeardown = std::function<Future<bool>()>;

    WindowsTunPreflight(TunHost& host, TunnelModeSource tunnelMode, ProcessLauncher& launcher = ProcessLauncher::system());

    // Completes when TUN may start; throws WindowsTunArm64UnsupportedException or
    // WindowsTunRequiresAdminException. Installer trouble never throws.
    QCoro::Task<void> run();
    WindowsTunPreflightStatus status();
    // The installer's exit code; -1 when it does not exist; -2 when it could not be started
    // or was stopped after its time limit.
    QCoro::Task<int> runWintunInstaller();
    // cancelled or failed; after spawned the process ends with exit code 0.
    QCoro::Task<ShellExecuteRunAsResult> relaunchElevated(ConfirmedTeardown teardown);
    Future<ShellExecuteRunAsResult> shellExecuteRunAs(const QStringList& arguments, const QString& executable);

private:
    TunHost& m_host;
    TunnelModeSource m_tunnelMode;
    ProcessLauncher& m_launcher;
};

// The Windows command-line form of an argument list (CommandLineToArgvW reads it back).
QString joinWindowsArguments(const QStringList& arguments);
QString quoteWindowsArgument(const QString& argument);
