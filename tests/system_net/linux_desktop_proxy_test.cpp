// The Linux back-end with the desktops' real tools: gsettings over a private D-Bus session
// with the dconf backend, kwriteconfig5 and kreadconfig5 on a kioslaverc in a temporary
// home, dbus-send on the same bus.

#include "app/platform/sanitized_process_runner.h"
#include "app/runtime/spawn.h"
#include "app/system_net/posix/gnome_proxy_settings.h"
#include "app/system_net/posix/linux_bypass_list.h"
#include "app/system_net/posix/linux_system_route_backend.h"
#include "app/system_net/system_net_errors.h"
#include "app/system_net/system_route.h"
#include "tests/support/fake_desktop_user_resolver.h"
#include "tests/support/fake_secure_value_store.h"
#include "tests/support/fixtures.h"
#include "tests/support/json_file_secure_value_store.h"
#include "tests/support/private_desktop_session.h"
#include "tests/support/qt_printers.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>

#ifndef VELMORA_PROXY_CRASH_HELPER
#error "the crash helper's path is set by the build"
#endif

namespace {

const OwnedPorts kPorts { 21081, 21080 };
const QString kProxy = QStringLiteral("org.gnome.system.proxy");
const QString kHttp = QStringLiteral("org.gnome.system.proxy.http");
const QString kSocks = QStringLiteral("org.gnome.system.proxy.socks");
// A KDE proxy value with quotes, shell marks, a line break and a trailing blank.
const QString kHostileKdeProxy = QStringLiteral("http://it's \"corp\" $(id) `id` \u2018x\u2019\\ line\nnext 3128 ");

class LinuxDesktopProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(session.isReady()) << "no private D-Bus session";
        // What the user had before the client ever connected: a host with every kind of quote
        // and shell mark, as a user (or a tool) may have typed it.
        session.gsettingsSet(kProxy, QStringLiteral("mode"), QStringLiteral("'none'"));
        session.gsettingsSet(kHttp, QStringLiteral("host"), QStringLiteral("\"it's \\\"corp\\\" $(id) `id` \u2018x\u2019\\\\\""));
        session.gsettingsSet(kHttp, QStringLiteral("port"), QStringLiteral("3128"));
        session.gsettingsSet(kProxy, QStringLiteral("ignore-hosts"), QStringLiteral("['intranet', \"it's\"]"));
        session.kwriteconfig(QStringLiteral("httpProxy"), kHostileKdeProxy);
        session.kwriteconfig(QStringLiteral("ProxyType"), QStringLiteral("0"));
        originalHost = session.gsettingsGet(kHttp, QStringLiteral("host"));
        originalIgnore = session.gsettingsGet(kProxy, QStringLiteral("ignore-hosts"));
    }

    template <typename T> T await(QCoro::Task<T> task)
    {
        Future<T> future = toFuture(std::move(task));
        EXPECT_TRUE(waitUntilReady(future, 60000));
        if constexpr (std::is_void_v<T>)
            future.result();
        else
            return future.result();
    }
    QString failureOf(QCoro::Task<void> task)
    {
        Future<void> future = toFuture(std::move(task));
        EXPECT_TRUE(waitUntilReady(future, 60000));
        return future.hasError() ? systemNetErrorText(future.error()) : QString();
    }

    void expectOriginalSettings()
    {
        EXPECT_EQ(session.gsettingsGet(kProxy, QStringLiteral("mode")), QStringLiteral("'none'"));
        EXPECT_EQ(session.gsettingsGet(kHttp, QStringLiteral("host")), originalHost);
        EXPECT_EQ(session.gsettingsGet(kHttp, QStringLiteral("port")), QStringLiteral("3128"));
        EXPECT_EQ(session.gsettingsGet(kSocks, QStringLiteral("port")), QStringLiteral("0"));
        EXPECT_EQ(session.gsettingsGet(kProxy, QStringLiteral("ignore-hosts")), originalIgnore);
        EXPECT_EQ(session.kreadconfig(QStringLiteral("httpProxy")), kHostileKdeProxy);
        EXPECT_EQ(session.kreadconfig(QStringLiteral("ProxyType")), QStringLiteral("0"));
    }

    PrivateDesktopSession session;
    SanitizedProcessRunner runner;
    LinuxCommandRunner commands { runner };
    FakeSecureValueStore store;
    QStringList journal;
    ProxyBackupStore backups { store, [this](const QString& c, const QString& m) { journal << c + QStringLiteral(": ") + m; } };
    FakeDesktopUserResolver users;
    LinuxBypassList bypass;
    LinuxSystemRouteBackend backend { commands, backups, users, bypass };
    QString originalHost;
    QString originalIgnore;
};

} // namespace

TEST_F(LinuxDesktopProxyTest, EnableBacksUpThenAppliesAndDisableRestores)
{
    EXPECT_TRUE(originalHost.contains(QStringLiteral("$(id)")));
    await(backend.enable(kPorts));

    // The backup holds exactly what gsettings and kreadconfig said.
    EXPECT_EQ(store.values.value(QStringLiteral("linux_gnome_proxy_backup_marker")), QStringLiteral("1"));
    EXPECT_EQ(store.values.value(QStringLiteral("linux_gnome_proxy_backup_http_host")), originalHost);
    EXPECT_EQ(store.values.value(QStringLiteral("linux_gnome_proxy_backup_http_port")), QStringLiteral("3128"));
    EXPECT_EQ(store.values.value(QStringLiteral("linux_gnome_proxy_backup_mode")), QStringLiteral("'none'"));
    EXPECT_EQ(store.values.value(QStringLiteral("linux_gnome_proxy_backup_ignore_hosts")), originalIgnore);
    EXPECT_EQ(store.values.value(QStringLiteral("linux_kde_proxy_backup_marker")), QStringLiteral("1"));
    EXPECT_EQ(store.values.value(QStringLiteral("linux_kde_proxy_backup_httpProxy")), kHostileKdeProxy);
    EXPECT_EQ(store.values.value(QStringLiteral("linux_kde_proxy_backup_NoProxyFor")), QString());
    EXPECT_TRUE(store.changes.indexOf(QStringLiteral("write linux_gnome_proxy_backup_marker"))
        > store.changes.indexOf(QStringLiteral("write linux_gnome_proxy_backup_mode")));

    // The desktops point at the local listeners.
    EXPECT_EQ(session.gsettingsGet(kProxy, QStringLiteral("mode")), QStringLiteral("'manual'"));
    EXPECT_EQ(session.gsettingsGet(kHttp, QStringLiteral("host")), QStringLiteral("'127.0.0.1'"));
    EXPECT_EQ(session.gsettingsGet(kHttp, QStringLiteral("port")), QStringLiteral("21081"));
    EXPECT_EQ(session.gsettingsGet(QStringLiteral("org.gnome.system.proxy.https"), QStringLiteral("port")), QStringLiteral("21081"));
    EXPECT_EQ(session.gsettingsGet(kSocks, QStringLiteral("port")), QStringLiteral("21080"));
    EXPECT_TRUE(
        session.gsettingsGet(kProxy, QStringLiteral("ignore-hosts")).startsWith(QStringLiteral("['intranet', \"it's\", 'localhost'")));
    EXPECT_EQ(session.kreadconfig(QStringLiteral("ProxyType")), QStringLiteral("1"));
    EXPECT_EQ(session.kreadconfig(QStringLiteral("httpProxy")), QStringLiteral("http://127.0.0.1 21081"));
    EXPECT_EQ(session.kreadconfig(QStringLiteral("socksProxy")), QStringLiteral("socks://127.0.0.1 21080"));
    EXPECT_EQ(session.kreadconfig(QStringLiteral("NoProxyFor")), bypass.builtIn().join(QLatin1Char(',')));
    EXPECT_EQ(await(backend.check(kPorts)), SystemProxyObservation::healthy);

    await(backend.disable(kPorts));
    expectOriginalSettings();
    // An entry that did not exist before is deleted again, not left empty.
    QFile rc(session.configDir() + QStringLiteral("/kioslaverc"));
    ASSERT_TRUE(rc.open(QIODevice::ReadOnly));
    EXPECT_FALSE(rc.readAll().contains("NoProxyFor"));
    EXPECT_TRUE(store.namesWith(QStringLiteral("linux_")).isEmpty());
    EXPECT_EQ(await(backend.check(kPorts)), SystemProxyObservation::unknown);
}

// KIO's scheduler signal, seen on the session bus by dbus-monitor.
class KioReloadWatch {
public:
    KioReloadWatch()
    {
        m_monitor.start(QStringLiteral("dbus-monitor"),
            { QStringLiteral("--session"), QStringLiteral("type='signal',interface='org.kde.KIO.Scheduler'") });
        // dbus-monitor prints the bus's own greeting once it is listening.
        m_ready = m_monitor.waitForStarted(10000) && waitFor([this] { return !m_output.isEmpty(); });
    }
    ~KioReloadWatch()
    {
        m_monitor.kill();
        m_monitor.waitForFinished(5000);
    }
    bool ready() const { return m_ready; }
    // Waits until count signals were seen; answers how many were.
    int waitForSignals(int count)
    {
        waitFor([&] { return seen() >= count; });
        return seen();
    }

private:
    int seen() const { return int(m_output.count("member=reparseSlaveConfiguration")); }
    bool waitFor(const std::function<bool()>& done)
    {
        QDeadlineTimer deadline(20000);
        while (!done() && !deadline.hasExpired()) {
            m_monitor.waitForReadyRead(100);
            m_output += m_monitor.readAllStandardOutput();
        }
        return done();
    }
    QProcess m_monitor;
    QByteArray m_output;
    bool m_ready = false;
};

TEST_F(LinuxDesktopProxyTest, KdeIsToldToReadItsSettingsAgainAfterEachChange)
{
    KioReloadWatch watch;
    ASSERT_TRUE(watch.ready()) << "dbus-monitor did not start on the private bus";
    await(backend.enable(kPorts));
    EXPECT_EQ(watch.waitForSignals(1), 1) << "after applying the proxy";
    await(backend.disable(kPorts));
    EXPECT_EQ(watch.waitForSignals(2), 2) << "after restoring the backup";
}

TEST_F(LinuxDesktopProxyTest, ChangesByTheUserWhileConnected)
{
    await(backend.enable(kPorts));
    session.gsettingsSet(kProxy, QStringLiteral("mode"), QStringLiteral("'none'"));
    EXPECT_EQ(await(backend.check(kPorts)), SystemProxyObservation::mismatch);
    session.gsettingsSet(kProxy, QStringLiteral("mode"), QStringLiteral("'manual'"));
    EXPECT_EQ(await(backend.check(kPorts)), SystemProxyObservation::healthy);

    // The user points GNOME at a proxy of their own: the disable leaves it as found and
    // drops the backup; KDE, still the client's, is restored.
    session.gsettingsSet(kHttp, QStringLiteral("host"), QStringLiteral("'theirs.example'"));
    await(backend.disable(kPorts));
    EXPECT_EQ(session.gsettingsGet(kHttp, QStringLiteral("host")), QStringLiteral("'theirs.example'"));
    EXPECT_EQ(session.gsettingsGet(kProxy, QStringLiteral("mode")), QStringLiteral("'manual'"));
    EXPECT_EQ(session.kreadconfig(QStringLiteral("ProxyType")), QStringLiteral("0"));
    EXPECT_TRUE(store.namesWith(QStringLiteral("linux_")).isEmpty());
}

TEST_F(LinuxDesktopProxyTest, AWaitingBackupIsNotOverwritten)
{
    await(backend.enable(kPorts));
    // A later run finds the backup still waiting (its predecessor never disabled).
    LinuxSystemRouteBackend later(commands, backups, users, bypass);
    await(later.enable(OwnedPorts { 31081, 31080 }));
    EXPECT_EQ(store.values.value(QStringLiteral("linux_gnome_proxy_backup_http_port")), QStringLiteral("3128"));
    await(later.disable(OwnedPorts { 31081, 31080 }));
    expectOriginalSettings();
}

TEST_F(LinuxDesktopProxyTest, WithoutTheGnomeSchemaOnlyKdeIsUsed)
{
    session.setEnvironment("XDG_DATA_DIRS", (session.home() + QStringLiteral("/no-schemas")).toUtf8());
    await(backend.enable(kPorts));
    EXPECT_FALSE(backend.gnomeApplied());
    EXPECT_FALSE(store.values.contains(QStringLiteral("linux_gnome_proxy_backup_marker")));
    EXPECT_EQ(session.kreadconfig(QStringLiteral("ProxyType")), QStringLiteral("1"));
    EXPECT_EQ(await(backend.check(kPorts)), SystemProxyObservation::healthy);
    await(backend.disable(kPorts));
    EXPECT_EQ(session.kreadconfig(QStringLiteral("ProxyType")), QStringLiteral("0"));
}

TEST_F(LinuxDesktopProxyTest, AFailingKwriteconfigKeepsTheBackupAndTheSweepTriesAgain)
{
    // A kwriteconfig6 that starts but refuses every write comes first on the PATH.
    const QString bin = session.home() + QStringLiteral("/bin");
    QDir().mkpath(bin);
    QFile fake(bin + QStringLiteral("/kwriteconfig6"));
    ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
    fake.write("#!/bin/sh\n[ \"$1\" = --version ] && exit 0\necho 'kwriteconfig6: cannot write' >&2\nexit 1\n");
    fake.close();
    fake.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile::link(QStringLiteral("/usr/bin/kreadconfig5"), bin + QStringLiteral("/kreadconfig6"));
    session.setEnvironment("PATH", bin.toUtf8() + ':' + qgetenv("PATH"));

    const QString failure = failureOf(backend.enable(kPorts));
    EXPECT_TRUE(failure.contains(QStringLiteral("set KDE httpProxy exit=1 stderr=kwriteconfig6: cannot write"))) << failure.toStdString();
    EXPECT_EQ(store.values.value(QStringLiteral("linux_kde_proxy_backup_marker")), QStringLiteral("1"));

    SystemRoute route(runner, store, users, SystemRoute::Platform::linux,
        [this](const QString& c, const QString& m) { journal << c + QStringLiteral(": ") + m; });
    Future<bool> sweep = toFuture(route.sweepStaleProxy());
    ASSERT_TRUE(waitUntilReady(sweep, 60000));
    EXPECT_TRUE(sweep.hasError());
    EXPECT_EQ(store.values.value(QStringLiteral("linux_kde_proxy_backup_marker")), QStringLiteral("1"));
    ASSERT_FALSE(journal.isEmpty());
    EXPECT_TRUE(journal.last().startsWith(QStringLiteral("proxy-restore: KDE proxy restore failed: ")));
    // GNOME, restored before KDE failed, is back as it was.
    EXPECT_EQ(session.gsettingsGet(kProxy, QStringLiteral("mode")), QStringLiteral("'none'"));

    QFile::remove(bin + QStringLiteral("/kwriteconfig6"));
    Future<bool> again = toFuture(route.sweepStaleProxy());
    ASSERT_TRUE(waitUntilReady(again, 60000));
    EXPECT_TRUE(again.result());
    expectOriginalSettings();
    EXPECT_TRUE(store.namesWith(QStringLiteral("linux_")).isEmpty());
}

TEST_F(LinuxDesktopProxyTest, AWronglyTypedBackupValueFailsTheSweepAndSwitchesTheProxyOff)
{
    store.values = { { QStringLiteral("linux_gnome_proxy_backup_marker"), QStringLiteral("1") },
        { QStringLiteral("linux_gnome_proxy_backup_http_port"), QStringLiteral("'abc'") } };
    session.gsettingsSet(kProxy, QStringLiteral("mode"), QStringLiteral("'manual'"));
    SystemRoute route(runner, store, users, SystemRoute::Platform::linux,
        [this](const QString& c, const QString& m) { journal << c + QStringLiteral(": ") + m; });
    Future<bool> sweep = toFuture(route.sweepStaleProxy());
    ASSERT_TRUE(waitUntilReady(sweep, 60000));
    EXPECT_TRUE(sweep.hasError());
    EXPECT_EQ(session.gsettingsGet(kProxy, QStringLiteral("mode")), QStringLiteral("'none'"));
    EXPECT_EQ(store.values.size(), 2);
}

// The client dies between storing the backup and finishing the apply; the next start's sweep
// puts everything back.
TEST_F(LinuxDesktopProxyTest, ACrashBetweenBackupAndApplyIsSweptAtTheNextStart)
{
    const QString storePath = session.home() + QStringLiteral("/secure-values.json");
    QProcess child;
    child.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    child.start(QStringLiteral(VELMORA_PROXY_CRASH_HELPER), { storePath });
    ASSERT_TRUE(child.waitForFinished(60000));
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit) << child.readAllStandardError().toStdString();

    // Half applied: the GNOME port is the client's, its mode is still the user's.
    EXPECT_EQ(session.gsettingsGet(kHttp, QStringLiteral("port")), QStringLiteral("21081"));
    EXPECT_EQ(session.gsettingsGet(kProxy, QStringLiteral("mode")), QStringLiteral("'none'"));
    JsonFileSecureValueStore persisted(storePath);
    EXPECT_TRUE(persisted.names().contains(QStringLiteral("linux_gnome_proxy_backup_marker")));
    EXPECT_TRUE(persisted.names().contains(QStringLiteral("linux_kde_proxy_backup_marker")));

    SystemRoute route(runner, persisted, users, SystemRoute::Platform::linux, [](const QString&, const QString&) {});
    Future<bool> sweep = toFuture(route.sweepStaleProxy());
    ASSERT_TRUE(waitUntilReady(sweep, 60000));
    EXPECT_TRUE(sweep.result());
    expectOriginalSettings();
    EXPECT_TRUE(persisted.names().isEmpty());

    Future<bool> clean = toFuture(route.sweepStaleProxy());
    ASSERT_TRUE(waitUntilReady(clean, 60000));
    EXPECT_FALSE(clean.result());
}
