/*
 * Drives the Windows route backend against an emulated host and checks what it leaves in the
 * registry, the LAN and dial-up settings and the stored preferences. A test sets the starting
 * state, may install hooks that make chosen reads, API calls or programs misbehave, and then runs
 * enable, disable or check. Enable captures the state, stores a record, writes and reads back;
 * disable returns to that record or switches off a proxy naming our ports. Hooks must be in place
 * before the call they are meant to affect.
 */
#include "app/system_net/windows_proxy/connection_settings_blob.h"
#include "app/system_net/windows_proxy/registry_value.h"
#include "app/system_net/windows_proxy/registry_value_entry.h"
#include "app/system_net/windows_proxy/windows_system_route_backend.h"
#include "tests/support/qt_printers.h"
#include "tests/support/windows_proxy_fixture.h"

#include <QtEndian>

namespace {

using WindowsProxyRouteTestCall = EmulatedWindowsProxyHost::Call;
const OwnedPorts kWindowsProxyRouteTestPorts { 21081, 21080 };
const QString kServer = QStringLiteral("127.0.0.1:21081");

// Builds the 16-byte header and appends the server: flags at byte 8, text length at 12, both
// little-endian. The length has to fit the appended text, because a blob shorter than it announces
// yields no server.
QByteArray blob(quint32 flags, const QByteArray& server)
{
    QByteArray bytes(16, '\0');
    qToLittleEndian<quint32>(flags, bytes.data() + 8);
    qToLittleEndian<quint32>(static_cast<quint32>(server.size()), bytes.data() + 12);
    return bytes + server;
}

// Each test starts from a direct LAN with the bypass corp, so merges and restores have a user
// entry to preserve. The backend shares access and prefs with the fixture, which lets tests read
// back what it wrote.
class WindowsProxyRouteTest : public WindowsProxyFixture {
protected:
    WindowsProxyRouteTest()
    {
        WindowsProxySettings lan = lanDirect(QStringLiteral("corp"));
        host.setLan(lan);
    }

    // The Internet Settings value writes (set or delete), in order, since the mark.
    QStringList registryWritesSince(qsizetype mark) const
    {
        QStringList writes;
        const auto calls = host.calls();
        // The mark is a call count taken earlier, so it is also the index of the first later call.
        for (qsizetype i = mark; i < calls.size(); ++i) {
            if (calls.at(i).call == WindowsProxyRouteTestCall::regSet)
                writes << QStringLiteral("set ") + calls.at(i).target;
            else if (calls.at(i).call == WindowsProxyRouteTestCall::regDelete)
                writes << QStringLiteral("delete ") + calls.at(i).target;
        }
        return writes;
    }

    WindowsBypassList bypass;
    WindowsSystemRouteBackend backend { access, fakePreferencesSource(prefs),
        [this](const QString& c, const QString& m) { journal << c + QStringLiteral(": ") + m; } };
    QStringList journal;
};

} // namespace

TEST_F(WindowsProxyRouteTest, EnableWritesInOrderAndVerifies)
{
    // lanDirect takes the bypass text, so isp:80 is a bypass entry, not a server. The merge later
    // drops its port.
    host.addRasEntry(QStringLiteral("VPN"), lanDirect(QStringLiteral("isp:80")));
    host.setRegistryString(QStringLiteral("AutoConfigURL"), QString());
    const qsizetype mark = host.calls().size();
    run(backend.enable(kWindowsProxyRouteTestPorts));

    // ProxyEnable is written last, when server and bypass are already in place. Comparing the
    // whole list also catches an extra or repeated write.
    EXPECT_EQ(registryWritesSince(mark),
        (QStringList { QStringLiteral("delete AutoConfigURL"), QStringLiteral("set AutoDetect"), QStringLiteral("set ProxyServer"),
            QStringLiteral("set ProxyOverride"), QStringLiteral("set ProxyEnable") }));
    // merge drops the repeated corp, so this equals merging a single one.
    const QString merged = bypass.merge(QStringLiteral("corp;corp"));
    EXPECT_EQ(host.registryEntry(QStringLiteral("ProxyEnable"))["data"], "1");
    EXPECT_EQ(host.registryEntry(QStringLiteral("ProxyServer"))["data"], kServer.toStdString());
    EXPECT_EQ(host.registryEntry(QStringLiteral("ProxyOverride"))["data"], merged.toStdString());
    EXPECT_EQ(host.registryEntry(QStringLiteral("AutoConfigURL")), registryEntryAbsent());
    EXPECT_TRUE(host.lan().sameAs(lanDirect().ownedCopy(21081, merged)));
    EXPECT_EQ(host.rasConnection(QStringLiteral("VPN"))->server, kServer);
    EXPECT_EQ(host.rasConnection(QStringLiteral("VPN"))->bypass, bypass.merge(QStringLiteral("isp")));
    EXPECT_EQ(backend.applied().connections.size(), 2);
    EXPECT_TRUE(prefs->contains(QStringLiteral("kiln_core_desktop_proxy_state_v2")));
    EXPECT_EQ(run(backend.check(kWindowsProxyRouteTestPorts)), SystemProxyObservation::healthy);
}

TEST_F(WindowsProxyRouteTest, WithoutDialUpEntriesOnlyTheRegistryAndTheLanAreTouched)
{
    run(backend.enable(kWindowsProxyRouteTestPorts));
    EXPECT_EQ(host.callCount(WindowsProxyRouteTestCall::inetSet), 1);
}

TEST_F(WindowsProxyRouteTest, AFailedWriteRollsTheFiveValuesBack)
{
    // AutoDetect and AutoConfigURL are written before ProxyOverride, so both have already changed
    // when that write fails. Starting them at values enable would not write makes a skipped
    // rollback visible.
    host.setRegistryDword(QStringLiteral("AutoDetect"), 1);
    host.setRegistryString(QStringLiteral("AutoConfigURL"), QStringLiteral("http://pac/"));
    const Json before = run(access.readInternetSettingsValues());
    host.setFaultHook([](const EmulatedWindowsProxyHost::CallInfo& info) -> std::optional<long> {
        return info.call == WindowsProxyRouteTestCall::regSet && info.target == QLatin1String("ProxyOverride") ? std::optional<long>(5)
                                                                                                               : std::nullopt;
    });
    // A refused API write is tried again through a program, so both paths must fail. The API
    // reports 5, access denied, and the program exits with 1, the code in the expected message.
    programs.setFault([](const QString&, const QStringList& args) -> std::optional<FakeProcessReply> {
        if (args.value(0) == QLatin1String("add") && args.value(3) == QLatin1String("ProxyOverride"))
            return FakeProcessReply { 1, {}, "ERROR: Access is denied.", false, {}, false, false };
        return std::nullopt;
    });
    const int refreshes = host.notificationCount(Win32::kInternetOptionRefresh);
    const QString failure = failureOf(backend.enable(kWindowsProxyRouteTestPorts));
    EXPECT_TRUE(failure.contains(QStringLiteral("Write Windows proxy registry value ProxyOverride, exit=1"))) << failure.toStdString();
    const Json after = run(access.readInternetSettingsValues());
    for (const QString& name : InternetSettingsValue::all())
        EXPECT_TRUE(registryValueEntryEquals(registryEntryOf(after, name), registryEntryOf(before, name))) << name.toStdString();
    // Even a failed enable has to send the refresh, so that running programs reread the settings.
    EXPECT_GT(host.notificationCount(Win32::kInternetOptionRefresh), refreshes);
    // The record stays for the next disable or start.
    EXPECT_TRUE(prefs->contains(QStringLiteral("kiln_core_desktop_proxy_state_v2")));
}

TEST_F(WindowsProxyRouteTest, VerifyRetriesAfterAShortPause)
{
    // ProxyEnable reads back as 0 once, right after the writes (reads: the capture, the
    // rollback copy, then the verify attempts).
    int reads = 0;
    host.setReadHook([&reads](const QString& name, bool probe) -> std::optional<EmulatedWindowsProxyHost::StoredValue> {
        if (name != QLatin1String("ProxyEnable"))
            return std::nullopt;
        // Only probing calls are counted, so a non-probing call that follows gets the same answer
        // as its probe. Reads 1 and 2 pass, 3 returns 0, and 4 is the retry that sees the real
        // value.
        if (probe)
            ++reads;
        if (reads == 3)
            return EmulatedWindowsProxyHost::StoredValue { name, RegistryValue::kDword, RegistryValue::encodeDword(0) };
        return std::nullopt;
    });
    const Duration start = clock().monotonicNow();
    run(backend.enable(kWindowsProxyRouteTestPorts));
    EXPECT_EQ(reads, 4);
    // One pause of 120 ms fits these bounds; two would reach 240.
    EXPECT_GE(clock().monotonicNow() - start, std::chrono::milliseconds(120));
    EXPECT_LT(clock().monotonicNow() - start, std::chrono::milliseconds(240));

    // Wrong on every attempt: three attempts, then the verify message.
    host.setReadHook([](const QString& name, bool) -> std::optional<EmulatedWindowsProxyHost::StoredValue> {
        if (name == QLatin1String("AutoDetect"))
            return EmulatedWindowsProxyHost::StoredValue { name, RegistryValue::kDword, RegistryValue::encodeDword(1) };
        // kAbsentType makes the value read as missing, which the message prints as n/a. Server and
        // bypass read back correctly and are therefore not listed.
        if (name == QLatin1String("ProxyEnable"))
            return EmulatedWindowsProxyHost::StoredValue { name, EmulatedWindowsProxyHost::kAbsentType, {} };
        return std::nullopt;
    });
    const QString failure = failureOf(backend.enable(kWindowsProxyRouteTestPorts));
    EXPECT_EQ(failure,
        QStringLiteral(
            "Windows proxy verify mismatch after apply: ProxyEnable=n/a (expected 1); AutoDetect=1 (expected 0). The proxy registry "
            "was written but did not read back as applied, so traffic is probably NOT going through the proxy. Point your browser "
            "at the local proxy port manually, or switch to TUN/Global mode."));
}

TEST_F(WindowsProxyRouteTest, ALanApplyThatDoesNotTakeFailsTheVerify)
{
    host.setFaultHook([](const EmulatedWindowsProxyHost::CallInfo& info) -> std::optional<long> {
        return info.call == WindowsProxyRouteTestCall::inetSet ? std::optional<long>(5) : std::nullopt;
    });
    // The LAN write also has two paths, the API and then powershell, and both fail here. The
    // registry values are still written normally, so the difference reported lies in the
    // connection settings.
    programs.setFault([](const QString& program, const QStringList&) -> std::optional<FakeProcessReply> {
        if (program == QLatin1String("powershell"))
            return FakeProcessReply { 1, {}, {}, false, {}, false, false };
        return std::nullopt;
    });
    EXPECT_TRUE(
        failureOf(backend.enable(kWindowsProxyRouteTestPorts)).contains(QStringLiteral("WinInet connection configuration differs")));
}

TEST_F(WindowsProxyRouteTest, DialUpEntriesThatCannotBeAppliedMakeThePartialFailure)
{
    host.addRasEntry(QStringLiteral("VPN"));
    // Only API calls for VPN are refused, so the LAN goes through. Enable still fails, but with
    // its own message and without taking the LAN back.
    host.setFaultHook([](const EmulatedWindowsProxyHost::CallInfo& info) -> std::optional<long> {
        return info.call == WindowsProxyRouteTestCall::inetSet && info.target == QLatin1String("VPN") ? std::optional<long>(5)
                                                                                                      : std::nullopt;
    });
    programs.setFault([](const QString& program, const QStringList&) -> std::optional<FakeProcessReply> {
        if (program == QLatin1String("powershell"))
            return FakeProcessReply { 1, {}, {}, false, {}, false, false };
        return std::nullopt;
    });
    EXPECT_EQ(failureOf(backend.enable(kWindowsProxyRouteTestPorts)),
        QStringLiteral("System proxy applied partially; some RAS profiles could not be verified"));
    // The LAN was set and verified.
    EXPECT_EQ(host.lan().server, kServer);
    EXPECT_TRUE(backend.applied().incomplete);
}

TEST_F(WindowsProxyRouteTest, AStoredLegacyOwnerBlocksEveryEnableUntilRestored)
{
    prefs->seed(
        QStringLiteral("kiln_core_desktop_proxy_owner_v1"), QStringLiteral(R"({"platform":"windows","httpPort":21081,"socksPort":21080})"));
    // The stored owner names ports but holds no earlier settings, so enable would have nothing to
    // restore later and refuses. The second attempt shows that a refusal does not use up the
    // stored owner; disable removes it.
    EXPECT_EQ(failureOf(backend.enable(kWindowsProxyRouteTestPorts)), QStringLiteral("Missing pre-write Windows proxy snapshot"));
    EXPECT_EQ(failureOf(backend.enable(kWindowsProxyRouteTestPorts)), QStringLiteral("Missing pre-write Windows proxy snapshot"));
    run(backend.disable(kWindowsProxyRouteTestPorts));
    EXPECT_FALSE(prefs->contains(QStringLiteral("kiln_core_desktop_proxy_owner_v1")));
    run(backend.enable(kWindowsProxyRouteTestPorts));
}

TEST_F(WindowsProxyRouteTest, ReconnectingKeepsTheFirstRecordAndRestoresToIt)
{
    run(backend.enable(kWindowsProxyRouteTestPorts));
    const auto first = prefs->getString(QStringLiteral("kiln_core_desktop_proxy_state_v2"));
    advance(std::chrono::seconds(5));
    // The host already has our proxy set now. Recording it again would make our own proxy the
    // state to return to, and the disable below would not bring back corp.
    run(backend.enable(kWindowsProxyRouteTestPorts));
    EXPECT_EQ(prefs->getString(QStringLiteral("kiln_core_desktop_proxy_state_v2")), first);
    run(backend.disable(kWindowsProxyRouteTestPorts));
    EXPECT_TRUE(host.lan().sameAs(lanDirect(QStringLiteral("corp"))));
    EXPECT_EQ(host.registryEntry(QStringLiteral("ProxyEnable"))["data"], "0");
    EXPECT_FALSE(prefs->contains(QStringLiteral("kiln_core_desktop_proxy_state_v2")));
}

TEST_F(WindowsProxyRouteTest, DisableLeavesAForeignProxyAlone)
{
    WindowsProxySettings corp = lanDirect();
    corp.flags = 3;
    corp.server = QStringLiteral("corp:3128");
    host.setLan(corp);
    // Sets and deletes are both counted, so even a write repeating the existing value would show.
    const int writes = host.callCount(WindowsProxyRouteTestCall::regSet) + host.callCount(WindowsProxyRouteTestCall::regDelete);
    EXPECT_FALSE(run(backend.route().disableOwnedProxyByPort(21081, 21080)));
    EXPECT_EQ(host.callCount(WindowsProxyRouteTestCall::regSet) + host.callCount(WindowsProxyRouteTestCall::regDelete), writes);
    EXPECT_TRUE(host.lan().sameAs(corp));
}

TEST_F(WindowsProxyRouteTest, DisableSwitchesAnOwnedProxyOffEverywhere)
{
    WindowsProxySettings owned = lanDirect().ownedCopy(21081, QStringLiteral("<local>"));
    host.setLan(owned);
    const QString connections = QString::fromLatin1(ConnectionSettingsBlob::kConnectionsSubkey);
    // Flags 0x03 include the proxy bit 2. Without it the blob would not advertise our server, and
    // the loop below would prove nothing.
    host.setRegistryBinary(connections, QStringLiteral("SavedLegacySettings"), blob(0x03, "127.0.0.1:21081"));
    EXPECT_TRUE(run(backend.route().disableOwnedProxyByPort(21081, 21080)));
    EXPECT_EQ(host.registryEntry(QStringLiteral("ProxyEnable"))["data"], "0");
    EXPECT_FALSE(host.lan().pointsToOwnedProxy(kWindowsProxyRouteTestPorts));
    for (const char* name : { "DefaultConnectionSettings", "SavedLegacySettings" }) {
        const auto value = host.registryValue(QString::fromLatin1(name), connections);
        ASSERT_TRUE(value);
        // This asks whether the blob still advertises the proxy, not whether the text is gone,
        // because clearing drops the flag and leaves the server bytes.
        EXPECT_FALSE(ConnectionSettingsBlob::advertisesOwnedProxy(value->data, kWindowsProxyRouteTestPorts)) << name;
    }
}

TEST_F(WindowsProxyRouteTest, AServerStillNamingTheOwnedPortFailsTheDisable)
{
    // The server text alone is enough to fail: ProxyEnable is already 0, but switching it on later
    // would point programs at our port again.
    host.setRegistryDword(QStringLiteral("ProxyEnable"), 0);
    host.setRegistryString(QStringLiteral("ProxyServer"), kServer);
    EXPECT_EQ(failureOf(backend.route().disableOwnedProxyByPort(21081, 21080)),
        QStringLiteral("Windows ProxyServer still points to owned proxy after disable"));

    // Removes the first cause, so the next failure comes from the blob. That one names localhost
    // and the second port, which count as ours too.
    host.setRegistryString(QStringLiteral("ProxyServer"), QString());
    host.setRegistryBinary(QString::fromLatin1(ConnectionSettingsBlob::kConnectionsSubkey), QStringLiteral("SavedLegacySettings"),
        blob(0x03, "localhost:21080"));
    // The blob is cleared first; a blob that cannot be written stays and fails the verify.
    host.setFaultHook([](const EmulatedWindowsProxyHost::CallInfo& info) -> std::optional<long> {
        return info.call == WindowsProxyRouteTestCall::regSet && info.target == QLatin1String("SavedLegacySettings")
            ? std::optional<long>(5)
            : std::nullopt;
    });
    EXPECT_EQ(failureOf(backend.route().disableOwnedProxyByPort(21081, 21080)),
        QStringLiteral("Windows SavedLegacySettings still advertises our proxy after disable — browsers would keep dialling a port we no "
                       "longer serve"));
}

TEST_F(WindowsProxyRouteTest, ObservationWhileConnected)
{
    // Nothing has been applied yet, so there is no state to compare with.
    EXPECT_EQ(run(backend.check(kWindowsProxyRouteTestPorts)), SystemProxyObservation::unknown);
    host.addRasEntry(QStringLiteral("VPN"));
    run(backend.enable(kWindowsProxyRouteTestPorts));
    EXPECT_EQ(run(backend.check(kWindowsProxyRouteTestPorts)), SystemProxyObservation::healthy);

    // A dial-up entry deleted while connected does not matter; a new one does.
    host.removeRasEntry(QStringLiteral("VPN"));
    EXPECT_EQ(run(backend.check(kWindowsProxyRouteTestPorts)), SystemProxyObservation::healthy);
    // New was not among the connections enable applied and does not carry our server. It is
    // removed again so that the next mismatch comes from the LAN alone.
    host.addRasEntry(QStringLiteral("New"));
    EXPECT_EQ(run(backend.check(kWindowsProxyRouteTestPorts)), SystemProxyObservation::mismatch);
    host.removeRasEntry(QStringLiteral("New"));

    // The user switches the proxy off in the Windows settings.
    const WindowsProxySettings applied = host.lan();
    host.setLan(applied.disabledCopy());
    EXPECT_EQ(run(backend.check(kWindowsProxyRouteTestPorts)), SystemProxyObservation::mismatch);
    host.setLan(applied);
    // Putting the applied settings back makes the result healthy again, so an earlier mismatch is
    // not remembered.
    EXPECT_EQ(run(backend.check(kWindowsProxyRouteTestPorts)), SystemProxyObservation::healthy);

    // A failing read fails the check (the watchdog counts it as unknown).
    host.setRasScript([](int, QList<RasEntryNameRecord>*, quint32*, quint32*) -> std::optional<quint32> { return 5; });
    EXPECT_EQ(failureOf(backend.check(kWindowsProxyRouteTestPorts)), QStringLiteral("WindowsWinInetException: RAS enumeration failed: 5"));
}
