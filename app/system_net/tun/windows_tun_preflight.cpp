#include "app/system_net/tun/windows_tun_preflight.h"

#include "app/log/secure_logger.h"
#include "app/platform/sanitized_environment.h"
#include "app/runtime/clock.h"
#include "app/system_net/system_net_errors.h"
#include "app/system_net/tun/windows_tun_preflight_errors.h"

#include <QFileInfo>

#include <algorithm>

namespace {

const QString kWindowsTunPreflightLog = QStringLiteral("[WindowsTunPreflight] ");

} // namespace

QString windowsTunPreflightStatusText(WindowsTunPreflightStatus status)
{
    switch (status) {
    case WindowsTunPreflightStatus::ready:
        return QStringLiteral("WindowsTunPreflightStatus.ready");
    case WindowsTunPreflightStatus::notApplicable:
        return QStringLiteral("WindowsTunPreflightStatus.notApplicable");
    case WindowsTunPreflightStatus::needsAdmin:
        return QStringLiteral("WindowsTunPreflightStatus.needsAdmin");
    case WindowsTunPreflightStatus::wintunDriverMissing:
        return QStringLiteral("WindowsTunPreflightStatus.wintunDriverMissing");
    case WindowsTunPreflightStatus::arm64Unsupported:
        break;
    }
    return QStringLiteral("WindowsTunPreflightStatus.arm64Unsupported");
}

WindowsTunPreflight::WindowsTunPreflight(TunHost& host, TunnelModeSource tunnelMode, ProcessLauncher& launcher)
    : m_host(host)
    , m_tunnelMode(std::move(tunnelMode))
    , m_launcher(launcher)
{
}

QCoro::Task<void> WindowsTunPreflight::run()
{
    if (m_host.isArm64Host())
        throw WindowsTunArm64UnsupportedException();
    if (!m_host.isElevated())
        throw WindowsTunRequiresAdminException();
    if (m_host.isTunDriverRegistered())
        co_return;
    appLog(kWindowsTunPreflightLog + QStringLiteral("Wintun driver service not registered in SCM; invoking bundled pre-installer"));
    try {
        const int code = co_await runWintunInstaller();
        if (code == 0)
            appLog(kWindowsTunPreflightLog + QStringLiteral("Wintun pre-installer succeeded (exit=0)"));
        else
            appLog(kWindowsTunPreflightLog + QStringLiteral("Wintun pre-installer returned non-zero exit=") + QString::number(code)
                + QStringLiteral("; falling through to legacy runtime install path"));
    } catch (const std::exception& error) {
        appLog(kWindowsTunPreflightLog + QStringLiteral("Wintun pre-installer threw ") + systemNetErrorText(error)
            + QStringLiteral("; falling through to legacy runtime install path"));
    }
}

WindowsTunPreflightStatus WindowsTunPreflight::status()
{
    if (m_tunnelMode() != TunnelMode::tun)
        return WindowsTunPreflightStatus::notApplicable;
    if (m_host.isArm64Host())
        return WindowsTunPreflightStatus::arm64Unsupported;
    if (!m_host.isElevated())
        return WindowsTunPreflightStatus::needsAdmin;
    if (m_host.isTunDriverRegistered())
        return WindowsTunPreflightStatus::ready;
    return WindowsTunPreflightStatus::wintunDriverMissing;
}

QCoro::Task<int> WindowsTunPreflight::runWintunInstaller()
{
    const std::optional<QString> path = m_host.driverInstallerPath();
    if (!path || !QFileInfo(*path).isFile())
        co_return -1;
    std::shared_ptr<ChildProcess> child = m_launcher.start(ProcessCommand { *path, {}, sanitizedEnvironment() });

    // The first of: the installer's exit code, -2 for a start that failed, -2 a second after
    // the installer was stopped at its limit (unless its exit code arrives in that second).
    // The timers live outside this frame: stopping the installer can end this coroutine from
    // inside a timer callback.
    struct Watch {
        Completer<int> result;
        TimerHandle limit, grace;
    };
    auto watch = std::make_shared<Watch>();
    Future<ProcessOutput> exited = child->finished();
    exited.onOutcome([watch](const Future<ProcessOutput>& out) { watch->result.complete(out.hasError() ? -2 : out.result().exitCode); });
    watch->limit = Clock::instance().singleShot(kInstallerLimit, [child, watch] {
        if (watch->result.isCompleted())
            return;
        watch->grace = Clock::instance().singleShot(kKillGrace, [watch] { watch->result.complete(-2); });
        child->terminate();
    });
    const int code = co_await watch->result.future();
    watch->limit.cancel();
    watch->grace.cancel();
    co_return code;
}

Future<ShellExecuteRunAsResult> WindowsTunPreflight::shellExecuteRunAs(const QStringList& arguments, const QString& executable)
{
    return m_host.spawnElevated(executable, arguments);
}

QCoro::Task<ShellExecuteRunAsResult> WindowsTunPreflight::relaunchElevated(ConfirmedTeardown teardown)
{
    // An exit with the connection still up would leave the system proxy pointing at a port
    // nobody serves: the connection goes first, and only a confirmed teardown lets the
    // restart go ahead.
    bool confirmed = false;
    try {
        confirmed = co_await teardown();
    } catch (const std::exception& error) {
        appLog(kWindowsTunPreflightLog + QStringLiteral("Connection teardown before the elevated restart threw: ")
            + systemNetErrorText(error));
    }
    if (!confirmed) {
        appLog(kWindowsTunPreflightLog + QStringLiteral("Elevated restart not started: the connection teardown was not confirmed"));
        co_return ShellExecuteRunAsResult::failed;
    }

    const QString exe = m_host.executablePath();
    const QStringList arguments = m_host.startArguments();
    const QString parameters = joinWindowsArguments(arguments);
    appLog(kWindowsTunPreflightLog + QStringLiteral("Triggering UAC self-restart: ") + exe + QStringLiteral(" (args=")
        + (parameters.isEmpty() ? QStringLiteral("<none>") : parameters) + QLatin1Char(')'));
    const ShellExecuteRunAsResult result = co_await shellExecuteRunAs(arguments, exe);
    if (result != ShellExecuteRunAsResult::spawned)
        co_return result;
    appLog(kWindowsTunPreflightLog + QStringLiteral("Elevated instance spawned; delaying 250ms before exit to narrow mutex race window"));
    co_await delay(kExitDelay);
    appLog(kWindowsTunPreflightLog + QStringLiteral("Exiting current process now"));
    m_host.exitProcess(0);
    co_return result;
}

QString joinWindowsArguments(const QStringList& arguments)
{
    QStringList quoted;
    for (const QString& argument : arguments)
        quoted << quoteWindowsArgument(argument);
    return quoted.join(QLatin1Char(' '));
}

QString quoteWindowsArgument(const QString& argument)
{
    if (argument.isEmpty())
        return QStringLiteral("\"\"");
    const bool plain = std::none_of(argument.cbegin(), argument.cend(), [](QChar c) {
        return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\v') || c == QLatin1Char('"')
            || c == QLatin1Char('\\');
    });
    if (plain)
        return argument;
    QString quoted = QStringLiteral("\"");
    qsizetype backslashes = 0;
    for (const QChar c : argument) {
        if (c == QLatin1Char('\\')) {
            ++backslashes;
            continue;
        }
        if (c == QLatin1Char('"')) {
            quoted += QString(backslashes * 2 + 1, QLatin1Char('\\'));
            quoted += c;
        } else {
            quoted += QString(backslashes, QLatin1Char('\\'));
            quoted += c;
        }
        backslashes = 0;
    }
    quoted += QString(backslashes * 2, QLatin1Char('\\'));
    return quoted + QLatin1Char('"');
}
