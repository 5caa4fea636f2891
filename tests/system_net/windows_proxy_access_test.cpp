#include "app/system_net/system_net_errors.h"
#include "app/system_net/windows_proxy/registry_value_entry.h"
#include "tests/support/qt_printers.h"
#include "tests/support/windows_proxy_fixture.h"

namespace {

using Call = EmulatedWindowsProxyHost::Call;
using Library = EmulatedWindowsProxyHost::Library;

const QString kKey = QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");

// Texts a user's or another program's proxy settings may hold, each a trap for some layer of
// quoting: PowerShell's quotes (straight and typographic), its escape and variable marks,
// cmd's metacharacters, line breaks.
const QStringList kHostileTexts {
    QStringLiteral("it's"),
    QStringLiteral("a''b'"),
    QStringLiteral("\u2018curly\u2019 \u201Alow\u201B"),
    QStringLiteral("`$env:USERNAME`"),
    QStringLiteral("$(Remove-Item C:\\x) ; & | < > ^ %PATH%"),
    QStringLiteral("\"double\" \\\"escaped\\\" trailing\\"),
    QStringLiteral("line1\nline2\r\n"),
    QStringLiteral("'); Start-Process calc; ('"),
    QString(),
};

class WindowsProxyAccessTest : public WindowsProxyFixture { };

} // namespace

TEST_F(WindowsProxyAccessTest, NativeRegistryValuesAsEntries)
{
    host.setRegistryDword(QStringLiteral("ProxyEnable"), 1);
    host.setRegistryString(QStringLiteral("ProxyServer"), QStringLiteral("corp:3128"));
    host.setRegistryString(QStringLiteral("AutoConfigURL"), QStringLiteral("%PAC%"), 2);
    host.setRegistryBinary(EmulatedWindowsProxyHost::internetSettingsSubkey(), QStringLiteral("AutoDetect"), QByteArray("\x01\x00", 2));

    EXPECT_EQ(run(access.readInternetSettingsValue(QStringLiteral("ProxyEnable"))), registryDwordEntry(QStringLiteral("0x1")));
    EXPECT_EQ(run(access.readInternetSettingsValue(QStringLiteral("proxyserver"))),
        registryEntry(QStringLiteral("REG_SZ"), QStringLiteral("corp:3128")));
    EXPECT_EQ(run(access.readInternetSettingsValue(QStringLiteral("AutoConfigURL"))),
        registryEntry(QStringLiteral("REG_EXPAND_SZ"), QStringLiteral("%PAC%")));
    // A type the reader does not know reads as an empty string, as the native reader does.
    EXPECT_EQ(run(access.readInternetSettingsValue(QStringLiteral("AutoDetect"))), registryEntry(QStringLiteral("REG_SZ"), QString()));
    EXPECT_EQ(run(access.readInternetSettingsValue(QStringLiteral("ProxyOverride"))), registryEntryAbsent());
    EXPECT_EQ(launcher.started().size(), 0);
    EXPECT_EQ(host.openKeys(), 0);
}

TEST_F(WindowsProxyAccessTest, RegistryCallFailuresCarryTheirCodeAndCloseTheKey)
{
    host.setRegistryString(QStringLiteral("ProxyServer"), QStringLiteral("x"));
    struct Case {
        Call call;
        long code;
        const char* message;
    };
    const Case cases[] = {
        { Call::regOpen, 5, "RegOpenKeyExW(\"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\") failed" },
        { Call::regQueryProbe, 1, "RegQueryValueExW(\"ProxyServer\") probe failed" },
        { Call::regQueryFetch, 234, "RegQueryValueExW(\"ProxyServer\") fetch failed" },
    };
    for (const auto& c : cases) {
        host.setFaultHook([&c](const EmulatedWindowsProxyHost::CallInfo& info) -> std::optional<long> {
            return info.call == c.call ? std::optional<long>(c.code) : std::nullopt;
        });
        try {
            access.queryRegistryValue(
                RegistryRoot::currentUser, EmulatedWindowsProxyHost::internetSettingsSubkey(), QStringLiteral("ProxyServer"));
            ADD_FAILURE();
        } catch (const WindowsRegistryException& error) {
            EXPECT_EQ(error.win32Code(), c.code);
            EXPECT_EQ(error.message(), QString::fromUtf8(c.message));
        }
        EXPECT_EQ(host.openKeys(), 0);
    }
    host.setFaultHook({});

    // A key that does not exist reads as no value; deleting in it, or deleting a missing
    // value, is no failure.
    EXPECT_FALSE(access.queryRegistryValue(RegistryRoot::currentUser, QStringLiteral("Software\\Nothing"), QStringLiteral("x")));
    access.deleteRegistryValue(RegistryRoot::currentUser, QStringLiteral("NotThere"));
    host.removeKey(EmulatedWindowsProxyHost::internetSettingsSubkey());
    access.deleteRegistryValue(RegistryRoot::currentUser, QStringLiteral("ProxyServer"));
    EXPECT_EQ(host.openKeys(), 0);
}

TEST_F(WindowsProxyAccessTest, ReadsFallBackToRegExe)
{
    host.setRegistryDword(QStringLiteral("ProxyEnable"), 0x11);
    host.setRegistryString(QStringLiteral("ProxyServerBackup"), QStringLiteral("wrong"));
    host.setRegistryString(QStringLiteral("ProxyServer"), QStringLiteral("a  b  c"));
    host.setUnbound(Library::advapi32);

    EXPECT_EQ(run(access.readInternetSettingsValue(QStringLiteral("ProxyEnable"))), registryDwordEntry(QStringLiteral("0x11")));
    EXPECT_EQ(run(access.readInternetSettingsValue(QStringLiteral("ProxyServer"))),
        registryEntry(QStringLiteral("REG_SZ"), QStringLiteral("a  b  c")));
    EXPECT_EQ(run(access.readInternetSettingsValue(QStringLiteral("ProxyOverride"))), registryEntryAbsent());
    host.setRegistryString(QStringLiteral("AutoConfigURL"), QString());
    EXPECT_EQ(run(access.readInternetSettingsValue(QStringLiteral("AutoConfigURL"))), registryEntry(QStringLiteral("REG_SZ"), QString()));
    const QList<QStringList> queries = launcher.argumentsOf(QStringLiteral("reg"));
    ASSERT_EQ(queries.size(), 4);
    EXPECT_EQ(queries.at(0), (QStringList { QStringLiteral("query"), kKey }));

    // A failing reg.exe propagates.
    host.removeKey(EmulatedWindowsProxyHost::internetSettingsSubkey());
    EXPECT_TRUE(failureOf(access.readInternetSettingsValue(QStringLiteral("ProxyEnable"))).contains(QStringLiteral("exit=1")));
}

TEST_F(WindowsProxyAccessTest, WritesNativelyOrThroughRegExe)
{
    run(access.writeInternetSettingsValue(QStringLiteral("ProxyEnable"), registryDwordEntry(QStringLiteral("0x1"))));
    run(access.writeInternetSettingsValue(QStringLiteral("ProxyServer"), registryEntry(QStringLiteral("REG_SZ"), QStringLiteral("s"))));
    run(access.writeInternetSettingsValue(QStringLiteral("AutoConfigURL"), Json { { "exists", true } }));
    EXPECT_EQ(host.registryEntry(QStringLiteral("ProxyEnable"))["data"], "1");
    EXPECT_EQ(host.registryEntry(QStringLiteral("ProxyServer"))["data"], "s");
    EXPECT_EQ(host.registryEntry(QStringLiteral("AutoConfigURL")), registryEntry(QStringLiteral("REG_SZ"), QString()));
    run(access.writeInternetSettingsValue(QStringLiteral("ProxyServer"), registryEntryAbsent()));
    EXPECT_EQ(host.registryEntry(QStringLiteral("ProxyServer")), registryEntryAbsent());
    EXPECT_EQ(launcher.started().size(), 0);

    // With advapi32 gone every write goes through reg.exe, a DWORD in decimal.
    host.setUnbound(Library::advapi32);
    run(access.writeInternetSettingsValue(QStringLiteral("ProxyEnable"), registryDwordEntry(QStringLiteral("0x1"))));
    EXPECT_EQ(launcher.argumentsOf(QStringLiteral("reg")).last(),
        (QStringList { QStringLiteral("add"), kKey, QStringLiteral("/v"), QStringLiteral("ProxyEnable"), QStringLiteral("/t"),
            QStringLiteral("REG_DWORD"), QStringLiteral("/d"), QStringLiteral("1"), QStringLiteral("/f") }));
    EXPECT_EQ(host.registryEntry(QStringLiteral("ProxyEnable"))["data"], "1");

    for (const QString& text : kHostileTexts) {
        run(access.writeInternetSettingsValue(QStringLiteral("ProxyOverride"), registryEntry(QStringLiteral("REG_SZ"), text)));
        EXPECT_EQ(launcher.argumentsOf(QStringLiteral("reg")).last().at(7), text);
        EXPECT_EQ(host.registryEntry(QStringLiteral("ProxyOverride"))["data"], text.toStdString());
    }

    // Deleting through reg.exe asks first and leaves a missing value alone. (reg prints an
    // empty REG_SZ without a data column, which the reader takes for a missing value.)
    run(access.writeInternetSettingsValue(QStringLiteral("ProxyOverride"), registryEntry(QStringLiteral("REG_SZ"), QStringLiteral("x"))));
    launcher.clearStarted();
    run(access.writeInternetSettingsValue(QStringLiteral("ProxyServer"), registryEntryAbsent()));
    ASSERT_EQ(launcher.argumentsOf(QStringLiteral("reg")).size(), 1);
    run(access.writeInternetSettingsValue(QStringLiteral("ProxyOverride"), registryEntryAbsent()));
    EXPECT_EQ(launcher.argumentsOf(QStringLiteral("reg")).last(),
        (QStringList { QStringLiteral("delete"), kKey, QStringLiteral("/v"), QStringLiteral("ProxyOverride"), QStringLiteral("/f") }));
    EXPECT_FALSE(host.registryValue(QStringLiteral("ProxyOverride")));
}

TEST_F(WindowsProxyAccessTest, TypesTheNativeWriterDoesNotKnowGoToRegExeOnly)
{
    run(access.writeInternetSettingsValue(QStringLiteral("ProxyServer"), registryEntry(QStringLiteral("REG_SZ"), QStringLiteral("x"))));
    const int nativeWrites = host.callCount(Call::regSet);
    launcher.clearStarted();
    const QString failure = failureOf(
        access.writeInternetSettingsValue(QStringLiteral("Odd"), registryEntry(QStringLiteral("REG_QWORD"), QStringLiteral("0x1"))));
    EXPECT_EQ(host.callCount(Call::regSet), nativeWrites);
    ASSERT_EQ(launcher.argumentsOf(QStringLiteral("reg")).size(), 1);
    EXPECT_EQ(launcher.argumentsOf(QStringLiteral("reg")).first().at(5), QStringLiteral("REG_QWORD"));
    EXPECT_TRUE(failure.contains(QStringLiteral("Write Windows proxy registry value Odd, exit=1")));

    EXPECT_EQ(WindowsProxyAccess::registryDwordArgument(QStringLiteral("0x1F")), QStringLiteral("31"));
    EXPECT_EQ(WindowsProxyAccess::registryDwordArgument(QStringLiteral("0xZZ")), QStringLiteral("0"));
    EXPECT_EQ(WindowsProxyAccess::registryDwordArgument(QStringLiteral("7")), QStringLiteral("7"));
}

TEST_F(WindowsProxyAccessTest, RegQueryOutputParsing)
{
    const QString out = QStringLiteral("\r\nHKEY_CURRENT_USER\\Software\\x\r\n    ProxyServerOld    REG_SZ    no\r\n"
                                       "    proxyserver    REG_SZ    a  b\r\n    ProxyEnable    REG_DWORD    0x0\r\n");
    EXPECT_EQ(WindowsProxyAccess::parseRegQueryOutput(out, QStringLiteral("ProxyServer")),
        registryEntry(QStringLiteral("REG_SZ"), QStringLiteral("a  b")));
    EXPECT_EQ(WindowsProxyAccess::parseRegQueryOutput(out, QStringLiteral("ProxyEnable")), registryDwordEntry(QStringLiteral("0x0")));
    EXPECT_EQ(WindowsProxyAccess::parseRegQueryOutput(out, QStringLiteral("AutoDetect")), registryEntryAbsent());
    // An empty string value has no data column; it exists, empty, as on Windows.
    EXPECT_EQ(WindowsProxyAccess::parseRegQueryOutput(QStringLiteral("    ProxyServer    REG_SZ"), QStringLiteral("ProxyServer")),
        registryEntry(QStringLiteral("REG_SZ"), QString()));
    EXPECT_EQ(WindowsProxyAccess::parseRegQueryOutput(
                  QStringLiteral("\r\n    ProxyOverride    REG_EXPAND_SZ    \r\n"), QStringLiteral("ProxyOverride")),
        registryEntry(QStringLiteral("REG_EXPAND_SZ"), QString()));
    EXPECT_EQ(WindowsProxyAccess::parseRegQueryOutput(QStringLiteral("    ProxyServer    oops"), QStringLiteral("ProxyServer")),
        registryEntryAbsent());
}

TEST_F(WindowsProxyAccessTest, ConnectionOptionsReadWithAndWithoutTheUiFlags)
{
    WindowsProxySettings lan = lanDirect(QStringLiteral("<local>"));
    lan.flags = 0x0D;
    lan.autoUrl = QStringLiteral("http://pac/x.pac");
    host.setLan(lan);
    EXPECT_TRUE(access.readConnectionSettings(std::nullopt).sameAs(lan));
    host.setFlagsUiSupported(false);
    EXPECT_TRUE(access.readConnectionSettings(std::nullopt).sameAs(lan));
    EXPECT_EQ(host.callCount(Call::inetQuery), 3);

    host.setFaultHook([](const EmulatedWindowsProxyHost::CallInfo& info) -> std::optional<long> {
        return info.call == Call::inetQuery ? std::optional<long>(1231) : std::nullopt;
    });
    try {
        access.readConnectionSettings(std::nullopt);
        ADD_FAILURE();
    } catch (const WindowsWinInetException& error) {
        EXPECT_EQ(error.message(), QStringLiteral("WinInet proxy read failed: 1231"));
    }
}

TEST_F(WindowsProxyAccessTest, DialUpEntryEnumeration)
{
    EXPECT_TRUE(access.listRasEntryNames().isEmpty());
    EXPECT_EQ(host.callCount(Call::rasEnum), 1);

    host.addRasEntry(QStringLiteral("Work VPN"));
    host.addRasEntry(QStringLiteral("Dial-up"));
    EXPECT_EQ(access.listRasEntryNames(), (QStringList { QStringLiteral("Work VPN"), QStringLiteral("Dial-up") }));

    const auto failureOfList = [this] {
        try {
            access.listRasEntryNames();
        } catch (const WindowsWinInetException& error) {
            return error.message();
        }
        return QString();
    };
    // An entry appears between the probe and the read, every time.
    host.setRasScript([](int, QList<RasEntryNameRecord>*, quint32* size, quint32* count) -> std::optional<quint32> {
        *size += Win32::kRasEntryNameSize;
        *count += 1;
        return Win32::kBufferTooSmall;
    });
    EXPECT_EQ(failureOfList(), QStringLiteral("RAS entries changed repeatedly during read"));
    EXPECT_EQ(host.callCount(Call::rasEnum), 3 + 4);

    host.setRasScript([](int call, QList<RasEntryNameRecord>* buffer, quint32* size, quint32* count) -> std::optional<quint32> {
        if (call == 0) {
            *size = 2 * Win32::kRasEntryNameSize;
            return Win32::kBufferTooSmall;
        }
        (*buffer)[0].name = QStringLiteral("a");
        (*buffer)[1].name = QStringLiteral("b");
        *count = 3;
        return 0;
    });
    EXPECT_EQ(failureOfList(), QStringLiteral("Invalid RAS count"));

    host.setRasScript([](int, QList<RasEntryNameRecord>*, quint32* size, quint32*) -> std::optional<quint32> {
        *size = 4 * 1024 * 1024 + 1;
        return Win32::kBufferTooSmall;
    });
    EXPECT_EQ(failureOfList(), QStringLiteral("RAS enumeration failed: 603"));
    host.setRasScript([](int, QList<RasEntryNameRecord>*, quint32*, quint32*) -> std::optional<quint32> { return 5; });
    EXPECT_EQ(failureOfList(), QStringLiteral("RAS enumeration failed: 5"));

    // Names end at their first NUL or the 257th unit; empty names and repeats go.
    host.setRasScript([](int call, QList<RasEntryNameRecord>* buffer, quint32* size, quint32* count) -> std::optional<quint32> {
        if (call == 0) {
            *size = 4 * Win32::kRasEntryNameSize;
            return Win32::kBufferTooSmall;
        }
        (*buffer)[0].name = QStringLiteral("one") + QChar(u'\0') + QStringLiteral("junk");
        (*buffer)[1].name = QString(300, QLatin1Char('x'));
        (*buffer)[2].name = QString();
        (*buffer)[3].name = QStringLiteral("one");
        *count = 4;
        return 0;
    });
    EXPECT_EQ(access.listRasEntryNames(), (QStringList { QStringLiteral("one"), QString(257, QLatin1Char('x')) }));
}

TEST_F(WindowsProxyAccessTest, AllConnectionsWithUnreadableEntries)
{
    host.addRasEntry(QStringLiteral("A"));
    host.addRasEntry(QStringLiteral("B"));
    host.setFaultHook([](const EmulatedWindowsProxyHost::CallInfo& info) -> std::optional<long> {
        return info.call == Call::inetQuery && info.target == QLatin1String("A") ? std::optional<long>(87) : std::nullopt;
    });
    auto [records, incomplete] = access.readAllConnectionSettings();
    ASSERT_EQ(records.size(), 2);
    EXPECT_TRUE(records.at(0).isLan());
    EXPECT_EQ(records.at(1).connection, QStringLiteral("B"));
    EXPECT_TRUE(incomplete);

    host.setFaultHook({});
    host.setRasScript([](int, QList<RasEntryNameRecord>*, quint32*, quint32*) -> std::optional<quint32> { return 5; });
    std::tie(records, incomplete) = access.readAllConnectionSettings();
    EXPECT_EQ(records.size(), 1);
    EXPECT_TRUE(incomplete);
}

TEST_F(WindowsProxyAccessTest, TheBroadcastStopsAfterItsBudget)
{
    host.addWindows(3, 0);
    access.notifyProxyChanged();
    EXPECT_EQ(host.broadcastMessages(), 3);
    EXPECT_EQ(host.notificationCount(Win32::kInternetOptionSettingsChanged), 2);
    EXPECT_EQ(host.notificationCount(Win32::kInternetOptionRefresh), 2);

    host.addWindows(200, 5000);
    const quint64 before = host.tickCountMs();
    access.notifyProxyChanged();
    EXPECT_LE(host.tickCountMs() - before, 1000u);
    // 3 quick windows and then 50 ms each for the hung ones until 1000 ms are spent.
    EXPECT_EQ(host.broadcastMessages(), 3 + 3 + 20);
}

TEST_F(WindowsProxyAccessTest, ApplyingOptionsNativelyOrThroughPowerShell)
{
    host.addRasEntry(QStringLiteral("VPN"));
    WindowsProxySettings target = lanDirect().ownedCopy(21081, QStringLiteral("<local>"));
    run(access.applyConnectionSettings(target));
    EXPECT_TRUE(host.lan().sameAs(target));
    EXPECT_EQ(host.notificationCount(Win32::kInternetOptionSettingsChanged), 2);
    EXPECT_EQ(workers.calls, 1);
    EXPECT_EQ(launcher.started().size(), 0);

    // Without wininet the PowerShell script carries every text exactly, whatever it holds.
    host.setUnbound(Library::wininet);
    for (const QString& text : kHostileTexts) {
        WindowsProxySettings hostile;
        hostile.connection = QStringLiteral("VPN");
        hostile.flags = 3;
        hostile.server = text;
        hostile.bypass = text + QStringLiteral(";<local>");
        hostile.autoUrl = text;
        run(access.applyConnectionSettings(hostile));
        EXPECT_TRUE(host.rasConnection(QStringLiteral("VPN"))->sameAs(hostile)) << text.toStdString();
        const QStringList args = launcher.argumentsOf(QStringLiteral("powershell")).last();
        EXPECT_EQ(args.mid(0, 2), (QStringList { QStringLiteral("-NoProfile"), QStringLiteral("-Command") }));
    }
    WindowsProxySettings lanTarget = lanDirect(kHostileTexts.at(2));
    run(access.applyConnectionSettings(lanTarget));
    EXPECT_TRUE(host.lan().sameAs(lanTarget));
    EXPECT_TRUE(launcher.argumentsOf(QStringLiteral("powershell")).last().at(2).endsWith(QStringLiteral(", $null)")));

    programs.setFault([](const QString&, const QStringList&) -> std::optional<FakeProcessReply> {
        return FakeProcessReply { 1, {}, "Add-Type failed", false, {}, false, false };
    });
    EXPECT_EQ(failureOf(access.applyConnectionSettings(target)), QStringLiteral("PowerShell WinInet configuration failed"));
}

TEST_F(WindowsProxyAccessTest, PowerShellQuotingRules)
{
    EXPECT_EQ(WindowsProxyAccess::powerShellQuoted(QStringLiteral("a'b")), QStringLiteral("'a''b'"));
    EXPECT_EQ(WindowsProxyAccess::powerShellQuoted(QStringLiteral("\u2019")), QStringLiteral("'\u2019\u2019'"));
    EXPECT_EQ(WindowsProxyAccess::powerShellQuoted(QStringLiteral("$x `n")), QStringLiteral("'$x `n'"));
    for (const QString& text : kHostileTexts) {
        const QString quotedText = WindowsProxyAccess::powerShellQuoted(text);
        qsizetype at = 0;
        EXPECT_EQ(EmulatedWindowsPrograms::readPowerShellQuoted(quotedText, &at), text);
        EXPECT_EQ(at, quotedText.size());
    }
}

TEST_F(WindowsProxyAccessTest, ConfirmedApplyNoticesOptionsThatDidNotTake)
{
    host.setUnbound(Library::wininet);
    // The script "succeeds" but changes nothing, as on a system whose per-connection store is
    // locked down.
    programs.setFault([](const QString&, const QStringList&) -> std::optional<FakeProcessReply> { return FakeProcessReply {}; });
    WindowsProxySettings target = lanDirect().ownedCopy(21081, QStringLiteral("<local>"));
    host.setUnbound(Library::wininet, false);
    host.setFaultHook([](const EmulatedWindowsProxyHost::CallInfo& info) -> std::optional<long> {
        return info.call == Call::inetSet ? std::optional<long>(5) : std::nullopt;
    });
    EXPECT_EQ(failureOf(access.applyAndConfirmConnectionSettings(target)),
        QStringLiteral("WinInet effective configuration did not read back as applied"));
}

TEST_F(WindowsProxyAccessTest, RefreshFallsBackAndSwallowsAFailingScript)
{
    run(access.refreshInternetSettings());
    EXPECT_EQ(launcher.started().size(), 0);
    host.setUnbound(Library::user32);
    run(access.refreshInternetSettings());
    EXPECT_EQ(launcher.startsOf(QStringLiteral("powershell")), 1);
    EXPECT_TRUE(launcher.argumentsOf(QStringLiteral("powershell")).last().at(2).contains(QStringLiteral("WinInetProxyRefresh")));
    programs.setFault([](const QString&, const QStringList&) -> std::optional<FakeProcessReply> {
        return FakeProcessReply { 1, {}, "no .NET", false, {}, false, false };
    });
    EXPECT_EQ(failureOf(access.refreshInternetSettings()), QString());
}

TEST_F(WindowsProxyAccessTest, TheCapturedReadingOfAllConnections)
{
    host.setRegistryString(QStringLiteral("ProxyOverride"), QStringLiteral("corp.local"));
    WindowsProxySettings lan = lanDirect(QStringLiteral("wininet-only"));
    lan.flags = 3;
    lan.server = QStringLiteral("127.0.0.1:21081");
    host.setLan(lan);
    host.setRegistryString(QStringLiteral("ProxyOverride"), QStringLiteral("corp.local"));
    WindowsProxySettings dial;
    dial.flags = 3;
    dial.server = QStringLiteral("isp:8080");
    dial.bypass = QStringLiteral("isp.local:80");
    host.addRasEntry(QStringLiteral("ISP"), dial);

    const Json snapshot = run(access.readInternetSettingsValues(true, OwnedPorts { 21081, 21080 }));
    const WindowsBypassList bypass;
    ASSERT_EQ(snapshot["connections"].size(), 2u);
    // The LAN still pointed at the client's own port: stored switched off.
    EXPECT_EQ(snapshot["connections"][0]["flags"], 1);
    EXPECT_EQ(snapshot["connections"][0]["server"], "");
    EXPECT_EQ(snapshot["connections"][1]["server"], "isp:8080");
    EXPECT_EQ(snapshot["connectionsIncomplete"], false);
    EXPECT_EQ(snapshot["appliedConnections"][0]["bypass"], bypass.merge(QStringLiteral("corp.local;wininet-only")).toStdString());
    EXPECT_EQ(snapshot["appliedConnections"][1]["bypass"], bypass.merge(QStringLiteral("isp.local")).toStdString());
    EXPECT_EQ(snapshot["appliedConnections"][1]["connection"], "ISP");
    EXPECT_EQ(snapshot["ProxyOverride"]["data"], "corp.local");
}
