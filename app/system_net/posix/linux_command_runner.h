#pragma once

// Runs the desktop's own tools (gsettings, kwriteconfig, kreadconfig, dbus-send) as the
// desktop user: directly when the client runs as that user, else through sudo (or
// runuser) with that user's session bus and runtime directory. Argument lists only, the
// sanitized environment, no shell.
//
// Threads: main thread.

#include "app/platform/desktop_user_resolver.h"
#include "app/platform/process_runner.h"

#include <qcoro/qcorotask.h>

#include <optional>

class LinuxCommandRunner {
public:
    struct Command {
        QString program;
        QStringList arguments;
    };

    explicit LinuxCommandRunner(ProcessRunner& runner);

    void setDesktopUser(std::optional<DesktopUser> user) { m_user = std::move(user); }
    const std::optional<DesktopUser>& desktopUser() const { return m_user; }

    // The command as it is started for this desktop user.
    static Command wrap(const std::optional<DesktopUser>& user, const QString& program, const QStringList& arguments);

    // Any exit code; fails only when the program cannot be started.
    Future<ProcessOutput> start(const QString& program, const QStringList& arguments);
    // Exit code 0, else a logged ProcessError naming the description, code and error output.
    QCoro::Task<ProcessOutput> run(QString program, QStringList arguments, QString description);

private:
    ProcessRunner& m_runner;
    std::optional<DesktopUser> m_user;
};
