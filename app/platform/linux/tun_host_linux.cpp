#include "app/platform/tun_host.h"

#include "app/runtime/clock.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kCapNetAdmin = 12;
constexpr Duration kPollEvery = std::chrono::milliseconds(200);
constexpr Duration kPromptLimit = std::chrono::minutes(2);

bool hasNetAdminCapability()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith("CapEff:"))
            continue;
        bool ok = false;
        const qulonglong caps = line.mid(7).trimmed().toULongLong(&ok, 16);
        return ok && (caps & (1ull << kCapNetAdmin));
    }
    return false;
}

// The program pkexec runs after authentication replaces pkexec in the same process, so the
// process's name tells a consent that was given (our program runs) from one still pending
// (pkexec or env) or declined (the process is gone).
class LinuxTunHost final : public TunHost {
public:
    bool isArm64Host() override { return false; }
    bool isElevated() override { return geteuid() == 0 || hasNetAdminCapability(); }
    bool isTunDriverRegistered() override
    {
        struct stat info { };
        return ::stat("/dev/net/tun", &info) == 0 && S_ISCHR(info.st_mode);
    }
    std::optional<QString> driverInstallerPath() override { return std::nullopt; }
    QString executablePath() override { return QCoreApplication::applicationFilePath(); }
    QStringList startArguments() override { return QCoreApplication::arguments().mid(1); }
    void exitProcess(int code) override { QCoreApplication::exit(code); }

    Future<ShellExecuteRunAsResult> spawnElevated(const QString& executable, const QStringList& arguments) override
    {
        // pkexec clears the environment; the display and runtime directory go along.
        QStringList command { QStringLiteral("env") };
        for (const char* name : { "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR" }) {
            if (qEnvironmentVariableIsSet(name))
                command << QString::fromLatin1(name) + QLatin1Char('=') + qEnvironmentVariable(name);
        }
        command << executable << arguments;
        qint64 pid = 0;
        if (!QProcess::startDetached(QStringLiteral("pkexec"), command, QString(), &pid) || pid <= 0)
            return Future<ShellExecuteRunAsResult>::ready(ShellExecuteRunAsResult::failed);
        const QString name = QFileInfo(executable).fileName().left(15);
        Completer<ShellExecuteRunAsResult> result;
        const Duration started = Clock::instance().monotonicNow();
        auto timer = std::make_shared<TimerHandle>();
        *timer = Clock::instance().periodic(kPollEvery, [pid, name, result, started, timer]() mutable {
            QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
            if (!comm.open(QIODevice::ReadOnly)) {
                timer->cancel();
                result.complete(ShellExecuteRunAsResult::cancelled);
                return;
            }
            const QString running = QString::fromLocal8Bit(comm.readAll()).trimmed();
            if (running == name) {
                timer->cancel();
                result.complete(ShellExecuteRunAsResult::spawned);
            } else if (Clock::instance().monotonicNow() - started > kPromptLimit) {
                timer->cancel();
                result.complete(ShellExecuteRunAsResult::failed);
            }
        });
        return result.future();
    }
};

} // namespace

TunHost& TunHost::system()
{
    static LinuxTunHost host;
    return host;
}
