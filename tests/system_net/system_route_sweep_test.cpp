#include "app/platform/sanitized_process_runner.h"
#include "app/system_net/posix/gvariant_text.h"
#include "app/system_net/posix/linux_command_runner.h"
#include "app/system_net/posix/linux_system_route_backend.h"
#include "app/system_net/system_proxy_restore_stage.h"
#include "app/system_net/system_route.h"
#include "tests/support/drive.h"
#include "tests/support/emulated_windows_programs.h"
#include "tests/support/emulated_windows_proxy_host.h"
#include "tests/support/error_message.h"
#include "tests/support/fake_desktop_user_resolver.h"
#include "tests/support/fake_process_launcher.h"
#include "tests/support/fake_secure_value_store.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

namespace {

const QString kKey = QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");

class SweepTest : public VirtualTimeTest {
protected:
    explicit SweepTest(SystemRoute::Platform platform = SystemRoute::Platform::linux)
        : route(runner, store, users, platform, [this](const QString& c, const QString& m) { journal << c + QStringLiteral(": ") + m; })
    {
    }

    template <typename T> T run(QCoro::Task<T> task) { return drive(clock(), std::move(task)); }
    bool sweep() { return run(route.sweepStaleProxy()); }
    QString sweepFailure()
    {
        Future<bool> result = toFuture(route.sweepStaleProxy());
        EXPECT_TRUE(driveUntilReady(clock(), result));
        return errorMessageOf(result);
    }

    FakeProcessLauncher launcher;
    SanitizedProcessRunner runner { launcher };
    FakeSecureValueStore store;
    FakeDesktopUserResolver users;
    QStringList journal;
    SystemRoute route;
};

class WindowsSweepTest : public SweepTest {
protected:
    WindowsSweepTest()
        : SweepTest(SystemRoute::Platform::windows)
    {
    }
    void backup(const QString& enable, const QString& server, const QString& override)
    {
        store.values = { { QStringLiteral("windows_proxy_backup_marker"), QStringLiteral("1") },
            { QStringLiteral("windows_proxy_backup_enable"), enable }, { QStringLiteral("windows_proxy_backup_server"), server },
            { QStringLiteral("windows_proxy_backup_override"), override } };
    }

    EmulatedWindowsProxyHost host;
    EmulatedWindowsPrograms programs { host, launcher };
};

} // namespace

TEST_F(WindowsSweepTest, RestoresTheThreeValuesAndRemovesTheBackup)
{
    host.setRegistryDword(QStringLiteral("ProxyEnable"), 1);
    host.setRegistryString(QStringLiteral("ProxyServer"), QStringLiteral("127.0.0.1:21081"));
    const QString hostile = QStringLiteral("a'b\"c `$x` \u2018q\u2019\nz");
    backup(QStringLiteral("0X1"), QStringLiteral("corp:3128"), hostile);
    EXPECT_TRUE(sweep());
    EXPECT_EQ(host.registryEntry(QStringLiteral("ProxyEnable"))["data"], "1");
    EXPECT_EQ(host.registryEntry(QStringLiteral("ProxyServer"))["data"], "corp:3128");
    EXPECT_EQ(host.registryEntry(QStringLiteral("ProxyOverride"))["data"], hostile.toStdString());
    EXPECT_EQ(launcher.argumentsOf(QStringLiteral("reg")).first(),
        (QStringList { QStringLiteral("add"), kKey, QStringLiteral("/v"), QStringLiteral("ProxyEnable"), QStringLiteral("/t"),
            QStringLiteral("REG_DWORD"), QStringLiteral("/d"), QStringLiteral("1"), QStringLiteral("/f") }));
    EXPECT_TRUE(store.values.isEmpty());
    // Marker before the values.
    EXPECT_EQ(store.changes,
        (QStringList { QStringLiteral("remove windows_proxy_backup_marker"), QStringLiteral("remove windows_proxy_backup_enable"),
            QStringLiteral("remove windows_proxy_backup_server"), QStringLiteral("remove windows_proxy_backup_override") }));
}

TEST_F(WindowsSweepTest, EmptyValuesDeleteAndMissingOnesAreNoFailure)
{
    host.setRegistryDword(QStringLiteral("ProxyEnable"), 1);
    host.setRegistryString(QStringLiteral("ProxyServer"), QStringLiteral("127.0.0.1:21081"));
    backup(QString(), QString(), QString());
    EXPECT_TRUE(sweep());
    EXPECT_FALSE(host.registryValue(QStringLiteral("ProxyEnable")));
    EXPECT_FALSE(host.registryValue(QStringLiteral("ProxyServer")));
    EXPECT_FALSE(host.registryValue(QStringLiteral("ProxyOverride")));
    EXPECT_TRUE(store.values.isEmpty());

    // With the key gone a missing value is a failure.
    host.removeKey(EmulatedWindowsProxyHost::internetSettingsSubkey());
    backup(QString(), QString(), QString());
    EXPECT_TRUE(sweepFailure().startsWith(QStringLiteral("delete Windows registry value ProxyEnable exit=1, stderr=ERROR:")));
}

TEST_F(WindowsSweepTest, AnInvalidDwordFailsAndLeavesNoProxy)
{
    host.setRegistryDword(QStringLiteral("ProxyEnable"), 1);
    for (const QString& bad : { QStringLiteral("4294967296"), QStringLiteral("0xZ"), QStringLiteral("-1"), QStringLiteral("one") }) {
        host.setRegistryDword(QStringLiteral("ProxyEnable"), 1);
        backup(bad, QStringLiteral("x"), QString());
        EXPECT_EQ(sweepFailure(), QStringLiteral("Windows ProxyEnable backup is not a valid REG_DWORD")) << bad.toStdString();
        EXPECT_EQ(host.registryEntry(QStringLiteral("ProxyEnable"))["data"], "0");
        EXPECT_EQ(store.values.value(QStringLiteral("windows_proxy_backup_marker")), QStringLiteral("1"));
        ASSERT_FALSE(journal.isEmpty());
        EXPECT_EQ(journal.last(),
            QStringLiteral("proxy-restore: Windows proxy restore failed: Windows ProxyEnable backup is not a valid REG_DWORD"));
    }
    backup(QStringLiteral("4294967295"), QString(), QString());
    EXPECT_TRUE(sweep());
    EXPECT_EQ(host.registryEntry(QStringLiteral("ProxyEnable"))["data"], "4294967295");
}

TEST_F(WindowsSweepTest, NoMarkerMeansNoCommand)
{
    EXPECT_FALSE(sweep());
    store.values = { { QStringLiteral("windows_proxy_backup_marker"), QStringLiteral("yes") },
        { QStringLiteral("windows_proxy_backup_enable"), QStringLiteral("1") } };
    EXPECT_FALSE(sweep());
    store.failReadsFor.insert(QStringLiteral("windows_proxy_backup_marker"));
    EXPECT_FALSE(sweep());
    EXPECT_EQ(launcher.started().size(), 0);
    // The Linux backups are not looked at on Windows.
    store.failReadsFor.clear();
    store.values = { { QStringLiteral("linux_gnome_proxy_backup_marker"), QStringLiteral("1") } };
    EXPECT_FALSE(sweep());
    EXPECT_EQ(launcher.started().size(), 0);
}

TEST_F(WindowsSweepTest, PayloadCleanupFailuresAreJournalledAfterASuccessfulRestore)
{
    backup(QStringLiteral("0"), QString(), QString());
    store.failRemovesFor.insert(QStringLiteral("windows_proxy_backup_server"));
    EXPECT_TRUE(sweep());
    EXPECT_FALSE(store.values.contains(QStringLiteral("windows_proxy_backup_marker")));
    EXPECT_FALSE(store.values.contains(QStringLiteral("windows_proxy_backup_override")));
    ASSERT_EQ(journal.size(), 1);
    EXPECT_EQ(journal.first(),
        QStringLiteral("proxy-restore: Windows proxy backup payload cleanup failed for windows_proxy_backup_server after successful "
                       "restore: remove refused"));
}

TEST_F(WindowsSweepTest, AMarkerThatDisappearsLeavesTheRegistryAlone)
{
    backup(QStringLiteral("0"), QString(), QString());
    EXPECT_TRUE(run(route.readBackupMarker(QStringLiteral("windows_proxy_backup_marker"))));
    store.values.remove(QStringLiteral("windows_proxy_backup_marker"));
    run(route.restoreWindowsBackup());
    EXPECT_EQ(launcher.started().size(), 0);
    EXPECT_TRUE(store.values.contains(QStringLiteral("windows_proxy_backup_enable")));
}

TEST_F(SweepTest, GnomeAndKdeBackupsAreRestoredByTheirTools)
{
    launcher.reply(QStringLiteral("gsettings"), FakeProcessReply {});
    launcher.handle(QStringLiteral("kwriteconfig5"), [](const ProcessCommand& entry) {
        if (entry.arguments == QStringList { QStringLiteral("--version") })
            return FakeProcessReply { 1, {}, "kwriteconfig5: Unknown option 'version'.", false, {}, false, false };
        return FakeProcessReply {};
    });
    launcher.reply(QStringLiteral("dbus-send"), FakeProcessReply {});
    store.values = {
        { QStringLiteral("linux_gnome_proxy_backup_marker"), QStringLiteral("1") },
        { QStringLiteral("linux_gnome_proxy_backup_mode"), QStringLiteral("'none'") },
        { QStringLiteral("linux_gnome_proxy_backup_http_port"), QStringLiteral("3128") },
        { QStringLiteral("linux_gnome_proxy_backup_ignore_hosts"), QString() },
        { QStringLiteral("linux_kde_proxy_backup_marker"), QStringLiteral("1") },
        { QStringLiteral("linux_kde_proxy_backup_httpProxy"), QStringLiteral("http://corp 3128") },
        { QStringLiteral("linux_kde_proxy_backup_NoProxyFor"), QString() },
    };
    EXPECT_TRUE(sweep());
    // Empty GNOME entries are left alone; the mode comes last.
    EXPECT_EQ(launcher.argumentsOf(QStringLiteral("gsettings")),
        (QList<QStringList> {
            { QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy.http"), QStringLiteral("port"), QStringLiteral("3128") },
            { QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode"), QStringLiteral("'none'") } }));
    // kwriteconfig6 does not start, kwriteconfig5 does (its exit code does not matter for the
    // probe); empty KDE entries are deleted.
    const QList<QStringList> kde = launcher.argumentsOf(QStringLiteral("kwriteconfig5"));
    ASSERT_EQ(kde.size(), 7);
    EXPECT_EQ(kde.first(), QStringList { QStringLiteral("--version") });
    EXPECT_EQ(kde.at(1),
        (QStringList { QStringLiteral("--file"), QStringLiteral("kioslaverc"), QStringLiteral("--group"), QStringLiteral("Proxy Settings"),
            QStringLiteral("--key"), QStringLiteral("httpProxy"), QStringLiteral("http://corp 3128") }));
    EXPECT_EQ(kde.at(5).last(), QStringLiteral("--delete"));
    EXPECT_EQ(kde.at(5).at(5), QStringLiteral("NoProxyFor"));
    EXPECT_EQ(launcher.argumentsOf(QStringLiteral("dbus-send")).size(), 1);
    EXPECT_TRUE(store.values.isEmpty());
}

TEST_F(SweepTest, AKdeBackupWithoutKwriteconfigStaysForLater)
{
    store.values = { { QStringLiteral("linux_kde_proxy_backup_marker"), QStringLiteral("1") },
        { QStringLiteral("linux_kde_proxy_backup_ProxyType"), QStringLiteral("0") } };
    EXPECT_FALSE(sweep());
    EXPECT_EQ(store.values.size(), 2);
    EXPECT_EQ(launcher.startsOf(QStringLiteral("kwriteconfig6")) + launcher.startsOf(QStringLiteral("kwriteconfig5")), 2);
}

TEST_F(SweepTest, AFailingSetRunsTheFallbackAndKeepsTheBackup)
{
    launcher.handle(QStringLiteral("gsettings"), [](const ProcessCommand& entry) {
        if (entry.arguments.value(2) == QLatin1String("port"))
            return FakeProcessReply { 1, {}, "0:expected value", false, {}, false, false };
        return FakeProcessReply {};
    });
    store.values = { { QStringLiteral("linux_gnome_proxy_backup_marker"), QStringLiteral("1") },
        { QStringLiteral("linux_gnome_proxy_backup_http_port"), QStringLiteral("'abc'") } };
    EXPECT_EQ(sweepFailure(), QStringLiteral("set org.gnome.system.proxy.http port exit=1 stderr=0:expected value"));
    EXPECT_EQ(launcher.argumentsOf(QStringLiteral("gsettings")).last(),
        (QStringList { QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode"), QStringLiteral("none") }));
    EXPECT_EQ(store.values.size(), 2);
    ASSERT_EQ(journal.size(), 1);
    EXPECT_TRUE(journal.first().startsWith(QStringLiteral("proxy-restore: GNOME proxy restore failed: ")));
}

TEST_F(SweepTest, TheDesktopUserRunsTheTools)
{
    launcher.reply(QStringLiteral("sudo"), FakeProcessReply {});
    users.user = DesktopUser { QStringLiteral("alice"), 1000, true };
    store.values = { { QStringLiteral("linux_gnome_proxy_backup_marker"), QStringLiteral("1") },
        { QStringLiteral("linux_gnome_proxy_backup_mode"), QStringLiteral("'auto'") } };
    EXPECT_TRUE(sweep());
    EXPECT_EQ(launcher.argumentsOf(QStringLiteral("sudo")).first(),
        (QStringList { QStringLiteral("-n"), QStringLiteral("-u"), QStringLiteral("alice"), QStringLiteral("-H"), QStringLiteral("--"),
            QStringLiteral("env"), QStringLiteral("-u"), QStringLiteral("XDG_CONFIG_HOME"),
            QStringLiteral("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"), QStringLiteral("XDG_RUNTIME_DIR=/run/user/1000"),
            QStringLiteral("gsettings"), QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode"),
            QStringLiteral("'auto'") }));

    // Without sudo, runuser; when the user cannot be found, the current user.
    const auto wrapped = LinuxCommandRunner::wrap(
        DesktopUser { QStringLiteral("bob"), 1001, false }, QStringLiteral("dbus-send"), { QStringLiteral("x") });
    EXPECT_EQ(wrapped.program, QStringLiteral("runuser"));
    EXPECT_EQ(wrapped.arguments.mid(0, 3), (QStringList { QStringLiteral("-u"), QStringLiteral("bob"), QStringLiteral("--") }));
    EXPECT_EQ(wrapped.arguments.last(), QStringLiteral("x"));

    users.fails = true;
    launcher.reply(QStringLiteral("gsettings"), FakeProcessReply {});
    store.values = { { QStringLiteral("linux_gnome_proxy_backup_marker"), QStringLiteral("1") },
        { QStringLiteral("linux_gnome_proxy_backup_mode"), QStringLiteral("'auto'") } };
    EXPECT_TRUE(sweep());
    EXPECT_EQ(launcher.startsOf(QStringLiteral("gsettings")), 1);
}

TEST(GVariantText, QuotingRoundTripsAndParsing)
{
    const QStringList hostile { QStringLiteral("it's"), QStringLiteral("a\\b"), QStringLiteral("\"q\""), QStringLiteral("$(x) `y`"),
        QStringLiteral("\u2018t\u2019"), QStringLiteral("line\nnext\ttab\x01"), QString() };
    for (const QString& text : hostile)
        EXPECT_EQ(GVariantText::parseString(GVariantText::quote(text)), text) << text.toStdString();
    EXPECT_EQ(GVariantText::parseStringArray(GVariantText::stringArray(hostile)), hostile);
    EXPECT_EQ(GVariantText::parseStringArray(QStringLiteral("@as []")), QStringList());
    EXPECT_EQ(GVariantText::parseStringArray(QStringLiteral("['localhost', \"it's\", '127.0.0.0/8']")),
        (QStringList { QStringLiteral("localhost"), QStringLiteral("it's"), QStringLiteral("127.0.0.0/8") }));
    EXPECT_FALSE(GVariantText::parseStringArray(QStringLiteral("['a',]")));
    EXPECT_FALSE(GVariantText::parseStringArray(QStringLiteral("['a' 'b']")));
    EXPECT_FALSE(GVariantText::parseString(QStringLiteral("'a' x")));
    EXPECT_EQ(GVariantText::parseInteger(QStringLiteral("8080")), 8080);
    EXPECT_EQ(GVariantText::parseInteger(QStringLiteral("int32 21")), 21);
    EXPECT_FALSE(GVariantText::parseInteger(QStringLiteral("'8080'")));
}

TEST_F(WindowsSweepTest, TheStartupStageMarksAndReports)
{
    QStringList marks, issues;
    const SystemProxyRestoreStageHooks hooks { [&marks](const QString& mark) { marks << mark; },
        [&issues](const QString& message, const QString& code) { issues << message + QStringLiteral(" / ") + code; } };

    EXPECT_FALSE(run(runSystemProxyRestoreStage(route, hooks)));
    EXPECT_EQ(marks, (QStringList { QStringLiteral("system_route.stale_sweep.start"), QStringLiteral("system_route.stale_sweep.clean") }));
    EXPECT_EQ(launcher.started().size(), 0);

    marks.clear();
    backup(QStringLiteral("1"), QStringLiteral("corp:3128"), QString());
    EXPECT_TRUE(run(runSystemProxyRestoreStage(route, hooks)));
    EXPECT_EQ(marks.last(), QStringLiteral("system_route.stale_sweep.restored"));

    marks.clear();
    backup(QStringLiteral("x"), QString(), QString());
    EXPECT_FALSE(run(runSystemProxyRestoreStage(route, hooks)));
    EXPECT_EQ(marks, QStringList { QStringLiteral("system_route.stale_sweep.start") });
    EXPECT_EQ(issues, QStringList { QStringLiteral("System route stale proxy sweep failed / startup_system_route_stale_sweep_failure") });
}

TEST_F(SweepTest, ADesktopWithoutProxySettingsToolsFailsTheApplyAndChangesNothing)
{
    LinuxCommandRunner commands(runner);
    ProxyBackupStore backups(store);
    users.fails = true;
    LinuxSystemRouteBackend backend(commands, backups, users);
    Future<void> enabled = toFuture(backend.enable(OwnedPorts { 21081, 21080 }));
    ASSERT_TRUE(driveUntilReady(clock(), enabled));
    ASSERT_TRUE(enabled.hasError());
    try {
        enabled.result();
    } catch (const AppError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("No desktop proxy settings to apply: neither gsettings nor kwriteconfig is available"));
    }
    EXPECT_TRUE(store.values.isEmpty());
    EXPECT_EQ(run(backend.check(OwnedPorts { 21081, 21080 })), SystemProxyObservation::unknown);
}
