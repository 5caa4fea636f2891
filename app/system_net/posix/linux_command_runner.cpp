/*
 * Starts desktop tools as the resolved desktop user and turns failures into logged errors. start()
 * passes the command through wrap() and hands back the process result as it is, while run() builds
 * on start() and accepts nothing but a clean exit. Both use the user stored at the moment of the
 * call, so setDesktopUser() has to come first.
 */
#include "app/system_net/posix/linux_command_runner.h"

#include "app/log/secure_logger.h"
#include "app/platform/process_error.h"
#include "app/system_net/system_command_runner.h"

LinuxCommandRunner::LinuxCommandRunner(ProcessRunner& runner)
    : m_runner(runner)
{
}

LinuxCommandRunner::Command LinuxCommandRunner::wrap(
    const std::optional<DesktopUser>& user, const QString& program, const QStringList& arguments)
{
    if (!user)
        return { program, arguments };
    const QString uid = QString::number(user->uid);
    // The order is fixed by env: its options, then the assignments, then the program. User id 1000
    // gives the bus path /run/user/1000/bus. Unsetting XDG_CONFIG_HOME keeps the caller's
    // configuration directory from being used in place of the user's.
    QStringList inner { QStringLiteral("env"), QStringLiteral("-u"), QStringLiteral("XDG_CONFIG_HOME"),
        QStringLiteral("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/") + uid + QStringLiteral("/bus"),
        QStringLiteral("XDG_RUNTIME_DIR=/run/user/") + uid, program };
    inner += arguments;
    // With -n sudo fails instead of waiting for a password, and -H sets HOME to the target user's
    // directory.
    if (user->sudoAvailable)
        return { QStringLiteral("sudo"),
            QStringList { QStringLiteral("-n"), QStringLiteral("-u"), user->name, QStringLiteral("-H"), QStringLiteral("--") } + inner };
    return { QStringLiteral("runuser"), QStringList { QStringLiteral("-u"), user->name, QStringLiteral("--") } + inner };
}

Future<ProcessOutput> LinuxCommandRunner::start(const QString& program, const QStringList& arguments)
{
    const Command command = wrap(m_user, program, arguments);
    return m_runner.run(command.program, command.arguments);
}

QCoro::Task<ProcessOutput> LinuxCommandRunner::run(QString program, QStringList arguments, QString description)
{
    ProcessOutput output;
    try {
        output = co_await start(program, arguments);
    } catch (const ProcessError& error) {
        appLog(QStringLiteral("[SystemRoute] Linux ") + description + QStringLiteral(" failed to spawn \"") + program
            + QStringLiteral("\": ") + error.message());
        // The error carries the program and arguments as the caller gave them, without the sudo or
        // runuser prefix.
        throw ProcessError(QString::fromLatin1(ProcessError::kStartFailed), program, arguments,
            description + QStringLiteral(" spawn: ") + error.message());
    }
    // A crashed process counts as failed even when its exit code reads 0.
    if (output.exitCode == 0 && !output.crashed)
        co_return output;
    const QString err = decodeCommandOutput(output.standardError).trimmed();
    appLog(QStringLiteral("[SystemRoute] Linux ") + description + QStringLiteral(" failed: \"") + program + QStringLiteral("\" exit=")
        + QString::number(output.exitCode) + QStringLiteral(" stderr=") + err);
    throw ProcessError(QString::fromLatin1(ProcessError::kFailed), program, arguments,
        description + QStringLiteral(" exit=") + QString::number(output.exitCode) + QStringLiteral(" stderr=") + err);
}
