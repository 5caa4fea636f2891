// Starts the Linux system proxy apply with the given backup file and ends the process the
// moment the apply turns the GNOME proxy on: after the backups were stored and the hosts and
// ports were written, before anything else. The test that runs it sweeps afterwards.

#include "app/platform/sanitized_process_runner.h"
#include "app/runtime/spawn.h"
#include "app/system_net/posix/linux_system_route_backend.h"
#include "tests/support/fake_desktop_user_resolver.h"
#include "tests/support/json_file_secure_value_store.h"
#include "tests/support/qt_printers.h"

#include <QCoreApplication>

#include <csignal>
#include <unistd.h>

namespace {

class DyingRunner final : public ProcessRunner {
public:
    using ProcessRunner::run;
    Future<ProcessOutput> run(const QString& program, const QStringList& arguments, const QMap<QString, QString>& extra) override
    {
        if (program == QLatin1String("gsettings") && arguments.value(0) == QLatin1String("set")
            && arguments.value(2) == QLatin1String("mode"))
            ::kill(::getpid(), SIGKILL);
        return m_real.run(program, arguments, extra);
    }

private:
    SanitizedProcessRunner m_real;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    JsonFileSecureValueStore store(QString::fromLocal8Bit(argv[1]));
    DyingRunner runner;
    LinuxCommandRunner commands(runner);
    ProxyBackupStore backups(store, [](const QString&, const QString&) {});
    FakeDesktopUserResolver users;
    LinuxSystemRouteBackend backend(commands, backups, users);
    Future<void> enabled = toFuture(backend.enable(OwnedPorts { 21081, 21080 }));
    enabled.onReady([] { QCoreApplication::exit(3); });
    return app.exec();
}
