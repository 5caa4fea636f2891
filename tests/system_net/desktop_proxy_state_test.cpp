#include "app/system_net/windows_proxy/registry_value.h"
#include "app/system_net/windows_proxy/registry_value_entry.h"
#include "app/system_net/windows_proxy/windows_system_route_backend.h"
#include "tests/support/qt_printers.h"
#include "tests/support/windows_proxy_fixture.h"

namespace {

using DesktopProxyStateTestCall = EmulatedWindowsProxyHost::Call;
const OwnedPorts kDesktopProxyStateTestPorts { 21081, 21080 };
const QString kStateKey = QStringLiteral("kiln_core_desktop_proxy_state_v2");
const QString kOwnerKey = QStringLiteral("kiln_core_desktop_proxy_owner_v1");
const QString kSnapshotKey = QStringLiteral("kiln_core_desktop_proxy_snapshot_v1");

class DesktopProxyStateTest : public WindowsProxyFixture {
protected:
    DesktopProxyStateTest() { host.setLan(lanDirect(QStringLiteral("corp"))); }

    int registryWrites() const
    {
        return host.callCount(DesktopProxyStateTestCall::regSet) + host.callCount(DesktopProxyStateTestCall::regDelete);
    }

    QStringList journal;
    WindowsSystemRouteBackend backend { access, fakePreferencesSource(prefs),
        [this](const QString& category, const QString& message) { journal << category + QStringLiteral(": ") + message; } };
};

} // namespace

TEST_F(DesktopProxyStateTest, TheRecordHoldsWhatWasThereBefore)
{
    host.setRegistryString(QStringLiteral("ProxyOverride"), QStringLiteral("corp"));
    run(backend.enable(kDesktopProxyStateTestPorts));
    const Json state = *parseJson(prefs->getString(kStateKey)->toUtf8());
    EXPECT_EQ(state["schema"], 2);
    EXPECT_EQ(state["owner"]["platform"], "windows");
    EXPECT_EQ(state["owner"]["httpPort"], 21081);
    EXPECT_EQ(state["owner"]["socksPort"], 21080);
    EXPECT_TRUE(state["owner"]["savedAt"].is_string());
    EXPECT_EQ(state["snapshot"]["platform"], "windows");
    const Json windows = state["snapshot"]["windows"];
    EXPECT_EQ(windows["ProxyEnable"]["data"], "0x0");
    EXPECT_EQ(windows["ProxyOverride"]["data"], "corp");
    ASSERT_EQ(windows["connections"].size(), 1u);
    EXPECT_EQ(windows["connections"][0]["bypass"], "corp");
    EXPECT_EQ(windows["connectionsIncomplete"], false);
    EXPECT_EQ(windows["appliedConnections"][0]["server"], "127.0.0.1:21081");
}

TEST_F(DesktopProxyStateTest, AUserBypassAddedWhileConnectedSurvivesTheRestore)
{
    run(backend.enable(kDesktopProxyStateTestPorts));
    WindowsProxySettings edited = host.lan();
    edited.bypass += QStringLiteral(";printer.local");
    host.setLan(edited);
    run(backend.disable(kDesktopProxyStateTestPorts));
    const WindowsProxySettings lan = host.lan();
    EXPECT_FALSE(lan.pointsToOwnedProxy(kDesktopProxyStateTestPorts));
    EXPECT_EQ(lan.flags, WindowsProxySettings::kDirect);
    EXPECT_EQ(lan.bypass, edited.bypass);
    EXPECT_EQ(host.registryEntry(QStringLiteral("ProxyEnable"))["data"], "0");
    EXPECT_FALSE(prefs->contains(kStateKey));
}

TEST_F(DesktopProxyStateTest, APacUrlSetByAnotherProgramIsKept)
{
    run(backend.enable(kDesktopProxyStateTestPorts));
    WindowsProxySettings withPac = host.lan();
    withPac.flags |= WindowsProxySettings::kAutoProxyUrl;
    withPac.autoUrl = QStringLiteral("http://wpad/proxy.pac");
    host.setLan(withPac);
    run(backend.disable(kDesktopProxyStateTestPorts));
    const WindowsProxySettings lan = host.lan();
    EXPECT_EQ(lan.autoUrl, QStringLiteral("http://wpad/proxy.pac"));
    EXPECT_TRUE(lan.flags & WindowsProxySettings::kAutoProxyUrl);
    EXPECT_FALSE(lan.flags & WindowsProxySettings::kProxy);
    EXPECT_EQ(host.registryEntry(QStringLiteral("AutoConfigURL"))["data"], "http://wpad/proxy.pac");
}

TEST_F(DesktopProxyStateTest, AProxyReplacedByAnotherProgramIsLeftAsFound)
{
    run(backend.enable(kDesktopProxyStateTestPorts));
    WindowsProxySettings corp = lanDirect(QStringLiteral("x"));
    corp.flags = 3;
    corp.server = QStringLiteral("corp:3128");
    host.setLan(corp);
    const int writes = registryWrites();
    const int sets = host.callCount(DesktopProxyStateTestCall::inetSet);
    const int refreshes = host.notificationCount(Win32::kInternetOptionRefresh);
    run(backend.disable(kDesktopProxyStateTestPorts));
    EXPECT_TRUE(host.lan().sameAs(corp));
    EXPECT_EQ(registryWrites(), writes);
    EXPECT_EQ(host.callCount(DesktopProxyStateTestCall::inetSet), sets);
    EXPECT_GT(host.notificationCount(Win32::kInternetOptionRefresh), refreshes);
    EXPECT_FALSE(prefs->contains(kStateKey));
}

TEST_F(DesktopProxyStateTest, AResidueOfACrashedRunIsNotKeptAsTheValueToRestore)
{
    // A crashed run left its proxy set (and no record).
    host.setLan(lanDirect(QStringLiteral("corp;<local>")).ownedCopy(21081, QStringLiteral("corp;<local>")));
    run(backend.enable(kDesktopProxyStateTestPorts));
    const Json windows = (*parseJson(prefs->getString(kStateKey)->toUtf8()))["snapshot"]["windows"];
    EXPECT_EQ(windows["ProxyEnable"]["data"], "0");
    EXPECT_EQ(windows["ProxyServer"], registryEntryAbsent());
    EXPECT_EQ(windows["ProxyOverride"]["data"], "corp");
    EXPECT_EQ(windows["connections"][0]["flags"], 1);
    run(backend.disable(kDesktopProxyStateTestPorts));
    EXPECT_FALSE(host.lan().pointsToOwnedProxy(kDesktopProxyStateTestPorts));
    EXPECT_EQ(host.registryEntry(QStringLiteral("ProxyEnable"))["data"], "0");
}

TEST_F(DesktopProxyStateTest, DialUpEntriesAreRestoredAndDeletedOnesSkipped)
{
    WindowsProxySettings isp = lanDirect(QStringLiteral("isp"));
    isp.flags = 3;
    isp.server = QStringLiteral("isp-proxy:8080");
    host.addRasEntry(QStringLiteral("ISP"), isp);
    host.addRasEntry(QStringLiteral("Gone"));
    run(backend.enable(kDesktopProxyStateTestPorts));
    EXPECT_EQ(host.rasConnection(QStringLiteral("ISP"))->server, QStringLiteral("127.0.0.1:21081"));
    host.removeRasEntry(QStringLiteral("Gone"));
    run(backend.disable(kDesktopProxyStateTestPorts));
    WindowsProxySettings expected = isp;
    expected.connection = QStringLiteral("ISP");
    EXPECT_TRUE(host.rasConnection(QStringLiteral("ISP"))->sameAs(expected));
}

TEST_F(DesktopProxyStateTest, ChangesDuringTheRestoreKeepTheRecord)
{
    run(backend.enable(kDesktopProxyStateTestPorts));
    // Between planning and restoring, another program flips AutoDetect on.
    int reads = 0;
    host.setReadHook([&reads](const QString& name, bool probe) -> std::optional<EmulatedWindowsProxyHost::StoredValue> {
        if (name != QLatin1String("AutoDetect"))
            return std::nullopt;
        if (probe)
            ++reads;
        if (reads >= 2)
            return EmulatedWindowsProxyHost::StoredValue { name, RegistryValue::kDword, RegistryValue::encodeDword(1) };
        return std::nullopt;
    });
    EXPECT_EQ(failureOf(backend.disable(kDesktopProxyStateTestPorts)), QStringLiteral("WinInet restore unconfirmed for 1 connection(s)"));
    EXPECT_TRUE(prefs->contains(kStateKey));
    EXPECT_TRUE(host.lan().pointsToOwnedProxy(kDesktopProxyStateTestPorts));

    // The next try, with the system quiet again, restores.
    host.setReadHook({});
    run(backend.disable(kDesktopProxyStateTestPorts));
    EXPECT_FALSE(prefs->contains(kStateKey));
    EXPECT_FALSE(host.lan().pointsToOwnedProxy(kDesktopProxyStateTestPorts));
}

TEST_F(DesktopProxyStateTest, CorruptAndLegacyRecords)
{
    struct Case {
        const char* name;
        QMap<QString, QString> keys;
        bool answer;
        const char* failure;
        bool keysRemain;
        bool leavesOwnProxy = false;
    };
    const QString owner = QStringLiteral(R"({"platform":"windows","httpPort":21081,"socksPort":21080})");
    const QList<Case> cases {
        { "composite not JSON", { { kStateKey, QStringLiteral("{oops") } }, false, "", false },
        { "composite not an object", { { kStateKey, QStringLiteral("[1]") } }, false, "", false },
        { "composite with neither part", { { kStateKey, QStringLiteral("{}") } }, false,
            "Composite proxy state has neither snapshot nor owner", true },
        { "composite with an owner only", { { kStateKey, QStringLiteral("{\"owner\":") + owner + QLatin1Char('}') } }, true, "", false },
        { "composite snapshot without its owner", { { kStateKey, QStringLiteral(R"({"snapshot":{"platform":"windows","windows":{}}})") } },
            false, "Missing Windows proxy recovery owner", true },
        { "composite snapshot of another platform", { { kStateKey, QStringLiteral(R"({"snapshot":{"platform":"haiku"},"owner":{}})") } },
            true, "", false, true },
        { "legacy owner alone", { { kOwnerKey, owner } }, true, "", false },
        { "legacy owner with a damaged snapshot", { { kOwnerKey, owner }, { kSnapshotKey, QStringLiteral("{broken") } }, true, "", false },
        { "legacy owner with a non-object snapshot", { { kOwnerKey, owner }, { kSnapshotKey, QStringLiteral("42") } }, true, "", false },
        { "legacy owner with a LAN-only snapshot",
            { { kOwnerKey, owner },
                { kSnapshotKey,
                    QStringLiteral(
                        R"({"platform":"windows","windows":{"ProxyEnable":{"exists":true,"type":"REG_DWORD","data":"0x0"}}})") } },
            true, "", false },
        { "legacy owner failing validation", { { kOwnerKey, QStringLiteral(R"({"platform":"windows","httpPort":0,"socksPort":1})") } },
            false, "Invalid Windows proxy recovery owner port", true },
        { "orphan legacy snapshot", { { kSnapshotKey, QStringLiteral("{}") } }, false, "", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString& key : { kStateKey, kOwnerKey, kSnapshotKey })
            prefs->remove(key);
        journal.clear();
        // The client's own proxy is still set, as after a crash.
        host.setLan(lanDirect().ownedCopy(21081, QStringLiteral("<local>")));
        for (auto it = c.keys.cbegin(); it != c.keys.cend(); ++it)
            prefs->seed(it.key(), it.value());

        Future<bool> restored = toFuture(backend.state().restore(kDesktopProxyStateTestPorts));
        ASSERT_TRUE(driveUntilReady(clock(), restored));
        if (*c.failure) {
            ASSERT_TRUE(restored.hasError());
            EXPECT_EQ(errorText(restored.error()), QString::fromUtf8(c.failure));
        } else {
            ASSERT_FALSE(restored.hasError()) << errorText(restored.error()).toStdString();
            EXPECT_EQ(restored.result(), c.answer);
            // The client's proxy is gone afterwards, unless the record was one this platform
            // leaves alone.
            EXPECT_EQ(host.lan().pointsToOwnedProxy(kDesktopProxyStateTestPorts), c.leavesOwnProxy);
        }
        bool anyKey = false;
        for (const QString& key : { kStateKey, kOwnerKey, kSnapshotKey })
            anyKey = anyKey || prefs->contains(key);
        EXPECT_EQ(anyKey, c.keysRemain);
    }
}

TEST_F(DesktopProxyStateTest, ACorruptCompositeIsJournalledAndAFailedSafeDisableKeepsIt)
{
    prefs->seed(kStateKey, QStringLiteral("not json"));
    EXPECT_FALSE(run(backend.state().restore(kDesktopProxyStateTestPorts)));
    ASSERT_EQ(journal.size(), 1);
    EXPECT_TRUE(journal.first().startsWith(QStringLiteral("desktop-proxy-recovery: composite desktop proxy state unreadable: ")));

    prefs->seed(kStateKey, QStringLiteral("not json"));
    host.setFaultHook([](const EmulatedWindowsProxyHost::CallInfo& info) -> std::optional<long> {
        return info.call == DesktopProxyStateTestCall::inetQuery ? std::optional<long>(5) : std::nullopt;
    });
    EXPECT_EQ(failureOf(backend.state().restore(kDesktopProxyStateTestPorts)),
        QStringLiteral("WindowsWinInetException: WinInet proxy read failed: 5"));
    EXPECT_TRUE(prefs->contains(kStateKey));
}

TEST_F(DesktopProxyStateTest, DuplicateRecordsInASnapshotAreRefused)
{
    const QString record = QStringLiteral(R"({"connection":"VPN","flags":1,"server":"","bypass":"","autoUrl":""})");
    const QString lan = QStringLiteral(R"({"connection":null,"flags":1,"server":"","bypass":"","autoUrl":""})");
    prefs->seed(kStateKey,
        QStringLiteral(
            R"({"schema":2,"owner":{"platform":"windows","httpPort":21081,"socksPort":21080},"snapshot":{"platform":"windows","windows":{"connections":[)")
            + lan + QLatin1Char(',') + record + QLatin1Char(',') + record + QStringLiteral("]}}}"));
    EXPECT_EQ(failureOf(backend.state().restore(kDesktopProxyStateTestPorts)),
        QStringLiteral("Incomplete or duplicate proxy connection snapshot"));
    EXPECT_TRUE(prefs->contains(kStateKey));
}

TEST_F(DesktopProxyStateTest, AnUnsavedRecordStopsTheApply)
{
    prefs->failWritesFor.insert(kStateKey);
    EXPECT_EQ(failureOf(backend.enable(kDesktopProxyStateTestPorts)), QStringLiteral("Desktop proxy state could not be stored"));
    EXPECT_FALSE(host.lan().pointsToOwnedProxy(kDesktopProxyStateTestPorts));
    EXPECT_EQ(host.registryEntry(QStringLiteral("ProxyEnable"))["data"], "0");
}

TEST_F(DesktopProxyStateTest, PlanOfOneConnection)
{
    WindowsProxySettings applied = lanDirect().ownedCopy(21081, QStringLiteral("b"));
    applied.connection = QStringLiteral("D");
    WindowsProxySettings target = lanDirect(QStringLiteral("orig"));
    target.connection = QStringLiteral("D");
    target.flags = 0x1 | 0x8;
    WindowsProxySettings live = applied;

    auto planned = DesktopProxyState::planConnectionRestore(applied, target, live, kDesktopProxyStateTestPorts);
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->flags, 0x9u);
    EXPECT_EQ(planned->bypass, QStringLiteral("orig"));

    // Auto settings changed by someone else: theirs are kept, only the proxy bits are ours.
    live.flags |= 0x4;
    live.autoUrl = QStringLiteral("http://pac");
    planned = DesktopProxyState::planConnectionRestore(applied, target, live, kDesktopProxyStateTestPorts);
    EXPECT_EQ(planned->flags, 0x5u);
    EXPECT_EQ(planned->autoUrl, QStringLiteral("http://pac"));

    live.bypass = QStringLiteral("theirs");
    EXPECT_EQ(
        DesktopProxyState::planConnectionRestore(applied, target, live, kDesktopProxyStateTestPorts)->bypass, QStringLiteral("theirs"));
    live.server = QStringLiteral("corp:1");
    EXPECT_FALSE(DesktopProxyState::planConnectionRestore(applied, target, live, kDesktopProxyStateTestPorts));
    WindowsProxySettings other = applied;
    other.connection = QStringLiteral("E");
    EXPECT_FALSE(DesktopProxyState::planConnectionRestore(applied, target, other, kDesktopProxyStateTestPorts));
}
