/*
 * Checks the value logic behind the Windows proxy handling on plain in-memory values: who owns a
 * server text, how bypass lists merge, and how settings convert to and from JSON, registry values
 * and binary connection blobs. Inputs are literal texts or hand-built bytes, and results are
 * compared exactly, error messages included. The tests share only constant ports and two small
 * helpers, so their order does not matter.
 */
#include "app/system_net/system_net_errors.h"
#include "app/system_net/windows_proxy/connection_settings_blob.h"
#include "app/system_net/windows_proxy/proxy_server_entries.h"
#include "app/system_net/windows_proxy/registry_value.h"
#include "app/system_net/windows_proxy/registry_value_entry.h"
#include "app/system_net/windows_proxy/windows_bypass_list.h"
#include "app/system_net/windows_proxy/windows_proxy_recovery_owner.h"
#include "app/system_net/windows_proxy/windows_proxy_settings.h"

#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QtEndian>

namespace {

const OwnedPorts kPorts { 21081, 21080 };

// The result is dereferenced unchecked, so pass only well-formed JSON. An escaped NUL in a raw
// literal is still six plain characters here and does not cut the QByteArray short.
Json parsed(const char* text)
{
    return *parseJson(QByteArray(text));
}

// An accepted value gives an empty string, which equals none of the expected messages, so a bad
// input that parses is reported.
QString formatErrorOf(const Json& value)
{
    try {
        WindowsProxySettings::fromJson(value);
    } catch (const SystemNetFormatError& error) {
        return error.message();
    }
    return {};
}

} // namespace

TEST(WindowsProxyModel, OwnershipOfServerTexts)
{
    struct Case {
        const char* server;
        bool owned;
    };
    // One foreign entry, such as socks=corpproxy:1080, makes the whole text foreign, even beside
    // an owned one. Letter case, outer spaces and an empty last entry do not matter. A missing
    // port, an empty text or 99999, which is above the port limit of 65535, is not owned.
    const Case cases[] = {
        { "127.0.0.1:21081", true },
        { "http=127.0.0.1:21081;https=localhost:21081", true },
        { "socks=127.0.0.1:21080", true },
        { "[::1]:21081", true },
        { " LOCALHOST:21081 ; ", true },
        { "http=127.0.0.1:21081;socks=corpproxy:1080", false },
        { "127.0.0.1", false },
        { "", false },
        { "127.0.0.1:8080", false },
        { "10.0.0.1:21081", false },
        { "127.0.0.1:99999", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(proxyServerPointsToOwnedPorts(QString::fromUtf8(c.server), kPorts), c.owned) << c.server;
}

TEST(WindowsProxyModel, BypassMergeAndRemoval)
{
    // Two URLs with the same host in different case add one entry, and the empty one adds none.
    // That is the + 1 in the expected size of 40.
    const WindowsBypassList list(
        { QStringLiteral("https://api.example.net"), QStringLiteral("https://API.example.net/x"), QStringLiteral("") });
    const QStringList builtIn = list.builtInEntries();
    ASSERT_EQ(builtIn.size(), 19 + 20 + 1);
    EXPECT_EQ(builtIn.first(), QStringLiteral("<local>"));
    EXPECT_EQ(builtIn.at(1), QStringLiteral("localhost"));
    EXPECT_EQ(builtIn.at(2), QStringLiteral("127.*"));
    EXPECT_EQ(builtIn.at(19), QStringLiteral("10.*"));
    EXPECT_EQ(builtIn.at(21), QStringLiteral("172.16.*"));
    EXPECT_EQ(builtIn.at(36), QStringLiteral("172.31.*"));
    EXPECT_EQ(builtIn.at(38), QStringLiteral("100.64.*"));
    EXPECT_EQ(builtIn.last(), QStringLiteral("api.example.net"));

    EXPECT_EQ(list.merge(QString()), builtIn.join(QLatin1Char(';')));
    // User entries come first, trimmed and without repeats in another case. printer:8080 loses its
    // port, and fe80::1 adds no entry at the front.
    EXPECT_EQ(list.merge(QStringLiteral("Intranet; INTRANET ;printer:8080;fe80::1")),
        QStringLiteral("Intranet;printer;") + builtIn.join(QLatin1Char(';')));
    // After a merge, a built-in entry typed by the user cannot be told from ours, so 10.* goes
    // too.
    EXPECT_EQ(list.removeOwned(list.merge(QStringLiteral("Intranet;<local>;<custom>;10.*"))), QStringLiteral("Intranet;<custom>"));
}

TEST(WindowsProxyModel, SettingsJsonChecks)
{
    const Json good = parsed(R"({"connection":"VPN","flags":3,"server":"s","bypass":"b","autoUrl":""})");
    EXPECT_EQ(WindowsProxySettings::fromJson(good).connection, QStringLiteral("VPN"));
    EXPECT_EQ(WindowsProxySettings::fromJson(good).toJson(), good);

    struct Case {
        const char* json;
        const char* error;
    };
    // A missing field or a wrong type, such as quoted or fractional flags, makes the snapshot
    // incomplete. A right type with an unacceptable value makes it invalid: an empty connection
    // name, a NUL inside a text, or flags of -1 or 4294967296, one past 32 bits.
    const Case cases[] = {
        { R"({"connection":"","flags":3,"server":"","bypass":"","autoUrl":""})", "Invalid WinInet proxy snapshot" },
        { R"({"connection":null,"flags":3,"server":"","bypass":""})", "Incomplete WinInet proxy snapshot" },
        { R"({"connection":null,"flags":4294967296,"server":"","bypass":"","autoUrl":""})", "Invalid WinInet proxy snapshot" },
        { R"({"connection":null,"flags":-1,"server":"","bypass":"","autoUrl":""})", "Invalid WinInet proxy snapshot" },
        { R"({"connection":null,"flags":"3","server":"","bypass":"","autoUrl":""})", "Incomplete WinInet proxy snapshot" },
        { R"({"connection":7,"flags":3,"server":"","bypass":"","autoUrl":""})", "Incomplete WinInet proxy snapshot" },
        { R"({"flags":3.5,"server":"","bypass":"","autoUrl":""})", "Incomplete WinInet proxy snapshot" },
        { R"({"connection":null,"flags":3,"server":"a\u0000b","bypass":"","autoUrl":""})", "Invalid WinInet proxy snapshot" },
        { R"([1])", "Incomplete WinInet proxy snapshot" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatErrorOf(parsed(c.json)), QString::fromUtf8(c.error)) << c.json;
    // The largest 32-bit value is still accepted. The connection key may be left out, unlike
    // autoUrl above.
    EXPECT_EQ(WindowsProxySettings::fromJson(parsed(R"({"flags":4294967295,"server":"","bypass":"","autoUrl":""})")).flags, 0xFFFFFFFFu);
}

TEST(WindowsProxyModel, CopiesAndComparison)
{
    WindowsProxySettings s;
    s.connection = QStringLiteral("Dial");
    s.flags = 0x0B;
    s.server = QStringLiteral("Proxy:80");
    s.bypass = QStringLiteral("x");
    s.autoUrl = QStringLiteral("http://pac");
    const WindowsProxySettings off = s.disabledCopy();
    // 0x0B is 1 + 2 + 8. Switching off removes the proxy bit 2 and leaves 0x09, so automatic
    // detection survives.
    EXPECT_EQ(off.flags, 0x09u);
    EXPECT_TRUE(off.server.isEmpty());
    EXPECT_EQ(off.bypass, QStringLiteral("x"));
    EXPECT_EQ(off.autoUrl, QStringLiteral("http://pac"));

    const WindowsProxySettings owned = s.ownedCopy(21081, QStringLiteral("b"));
    EXPECT_EQ(owned.connection, QStringLiteral("Dial"));
    // The flags are replaced, not extended: 1 + 2 = 3, so the detection bit 8 is gone and nothing
    // automatic competes with our server.
    EXPECT_EQ(owned.flags, 3u);
    EXPECT_EQ(owned.server, QStringLiteral("127.0.0.1:21081"));
    EXPECT_TRUE(owned.autoUrl.isEmpty());
    EXPECT_TRUE(owned.pointsToOwnedProxy(kPorts));
    EXPECT_FALSE(owned.disabledCopy().pointsToOwnedProxy(kPorts));

    WindowsProxySettings upper = owned;
    upper.server = QStringLiteral("127.0.0.1:21081").toUpper();
    EXPECT_TRUE(upper.sameAs(owned));
    upper.bypass = QStringLiteral("B");
    EXPECT_FALSE(upper.sameAs(owned));
}

TEST(WindowsProxyModel, RegistryValuesRoundTrip)
{
    WindowsProxySettings s;
    s.flags = WindowsProxySettings::kDirect | WindowsProxySettings::kProxy | WindowsProxySettings::kAutoDetect;
    s.server = QStringLiteral("127.0.0.1:21081");
    s.bypass = QStringLiteral("<local>");
    // Data is text in this form, even for a REG_DWORD, and an empty autoUrl becomes an absent
    // value.
    const Json values = s.toRegistryValues();
    EXPECT_EQ(values["ProxyEnable"], parsed(R"({"exists":true,"type":"REG_DWORD","data":"1"})"));
    EXPECT_EQ(values["AutoConfigURL"], parsed(R"({"exists":false})"));
    EXPECT_EQ(values["AutoDetect"]["data"], "1");
    EXPECT_TRUE(WindowsProxySettings::fromRegistry(values).sameAs(s));

    // Enabled without a server reads as direct.
    const Json noServer = parsed(R"({"ProxyEnable":{"exists":true,"type":"REG_DWORD","data":"0x1"},"ProxyServer":{"exists":false}})");
    EXPECT_EQ(WindowsProxySettings::fromRegistry(noServer).flags, WindowsProxySettings::kDirect);
}

TEST(WindowsProxyModel, EntryEqualityAndNumbers)
{
    const Json hex = parsed(R"({"exists":true,"type":"REG_DWORD","data":"0x1"})");
    const Json dec = parsed(R"({"exists":true,"type":"REG_DWORD","data":"1"})");
    EXPECT_TRUE(registryValueEntryEquals(hex, dec));
    EXPECT_FALSE(registryValueEntryEquals(hex, parsed(R"({"exists":true,"type":"REG_SZ","data":"1"})")));
    // Between two absent entries a leftover type is ignored.
    EXPECT_TRUE(registryValueEntryEquals(parsed(R"({"exists":false})"), parsed(R"({"exists":false,"type":"REG_SZ"})")));
    EXPECT_FALSE(registryValueEntryEquals(parsed(R"({"exists":false})"), Json("x")));
    // Neither text is a number, so both parse to nothing and compare equal. Strings are compared
    // exactly: a trailing space counts.
    EXPECT_TRUE(registryValueEntryEquals(
        parsed(R"({"exists":true,"type":"REG_DWORD","data":"zz"})"), parsed(R"({"exists":true,"type":"REG_DWORD","data":""})")));
    EXPECT_FALSE(registryValueEntryEquals(
        parsed(R"({"exists":true,"type":"REG_SZ","data":"a "})"), parsed(R"({"exists":true,"type":"REG_SZ","data":"a"})")));

    EXPECT_EQ(parseRegistryNumber(std::optional<QString>(QStringLiteral(" 0X1f "))), 31);
    EXPECT_EQ(parseRegistryNumber(std::optional<QString>(QStringLiteral("12"))), 12);
    EXPECT_EQ(parseRegistryNumber(std::optional<QString>(QStringLiteral("1x"))), std::nullopt);
    EXPECT_EQ(parseRegistryNumber(std::optional<QString>(QString())), std::nullopt);
}

TEST(WindowsProxyModel, StripOwnedValues)
{
    const WindowsBypassList bypass;
    const Json owned = parsed(R"({"ProxyEnable":{"exists":true,"type":"REG_DWORD","data":"0x1"},
        "ProxyServer":{"exists":true,"type":"REG_SZ","data":"127.0.0.1:21081"},
        "ProxyOverride":{"exists":true,"type":"REG_SZ","data":"corp;<local>;10.*"},
        "connections":[1]})");
    // ProxyEnable is set to 0 rather than removed, while ProxyServer becomes absent. The unrelated
    // connections key passes through unchanged.
    const Json stripped = stripOwnedRegistryValues(owned, kPorts, bypass);
    EXPECT_EQ(stripped["ProxyEnable"]["data"], "0");
    EXPECT_EQ(stripped["ProxyServer"], parsed(R"({"exists":false})"));
    EXPECT_EQ(stripped["ProxyOverride"]["data"], "corp");
    EXPECT_EQ(stripped["connections"], parsed("[1]"));

    // ProxyEnable is not looked at; a foreign server leaves everything as it was.
    Json foreign = owned;
    foreign["ProxyServer"]["data"] = "corp:3128";
    EXPECT_EQ(stripOwnedRegistryValues(foreign, kPorts, bypass), foreign);
}

TEST(WindowsProxyModel, RawRegistryValues)
{
    const RegistryValue text { RegistryValue::kString, RegistryValue::encodeString(QStringLiteral("ab")) + QByteArray(2, '\0') };
    EXPECT_EQ(text.text(), QStringLiteral("ab"));
    EXPECT_EQ((RegistryValue { RegistryValue::kString, QByteArray("a") }).text(), QString());
    // The first two bytes form the UTF-16 unit for a, and the odd third byte is ignored. The
    // explicit length keeps the QByteArray from stopping at the NUL.
    EXPECT_EQ((RegistryValue { RegistryValue::kString, QByteArray("a\0b", 3) }).text(), QStringLiteral("a"));
    EXPECT_EQ((RegistryValue { RegistryValue::kBinary, QByteArray("ab") }).text(), std::nullopt);
    EXPECT_EQ((RegistryValue { RegistryValue::kDword, RegistryValue::encodeDword(0x01020304) }).number(), 0x01020304u);
    EXPECT_EQ((RegistryValue { RegistryValue::kDword, QByteArray(3, '\1') }).number(), std::nullopt);
}

TEST(WindowsProxyModel, ConnectionBlobs)
{
    // The 16-byte header is little-endian: counter at byte 4, flags at 8, server length at 12. The
    // server text starts at 16, and the tail stands for later bytes that must survive.
    QByteArray blob(16, '\0');
    qToLittleEndian<quint32>(41, blob.data() + 4);
    qToLittleEndian<quint32>(0x0B, blob.data() + 8);
    const QByteArray server("127.0.0.1:21081");
    qToLittleEndian<quint32>(static_cast<quint32>(server.size()), blob.data() + 12);
    blob += server + QByteArray("tail");
    EXPECT_TRUE(ConnectionSettingsBlob::advertisesOwnedProxy(blob, kPorts));
    const auto cleared = ConnectionSettingsBlob::clearProxy(blob);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(ConnectionSettingsBlob::flags(*cleared), 0x09u);
    EXPECT_EQ(qFromLittleEndian<quint32>(cleared->constData() + 4), 42u);
    // Nothing from byte 12 on changes, so the server text stays in the cleared blob. It stops
    // advertising our proxy because the flags lost bit 2, and a second clear therefore has nothing
    // to do.
    EXPECT_EQ(cleared->mid(12), blob.mid(12));
    EXPECT_FALSE(ConnectionSettingsBlob::advertisesOwnedProxy(*cleared, kPorts));
    EXPECT_FALSE(ConnectionSettingsBlob::clearProxy(*cleared));

    EXPECT_FALSE(ConnectionSettingsBlob::clearProxy(blob.left(15)));
    // Twenty bytes hold the header but only 4 of the 15 server bytes it announces, so there is no
    // server rather than a shortened one.
    QByteArray truncated = blob.left(20);
    EXPECT_FALSE(ConnectionSettingsBlob::server(truncated));
    EXPECT_FALSE(ConnectionSettingsBlob::advertisesOwnedProxy(truncated, kPorts));

    // The counter wraps.
    qToLittleEndian<quint32>(0xFFFFFFFFu, blob.data() + 4);
    // clearProxy returns a changed copy, so blob still has its proxy bit and there is something to
    // clear here.
    EXPECT_EQ(qFromLittleEndian<quint32>(ConnectionSettingsBlob::clearProxy(blob)->constData() + 4), 0u);
}

TEST(WindowsProxyModel, RecoveryOwner)
{
    EXPECT_EQ(parseWindowsProxyRecoveryOwner(parsed(R"({"platform":"windows","httpPort":"8080","socksPort":1080})")).http, 8080);
    // A port may be an integer or a digit string, but must lie between 1 and 65535. 80.0 is
    // refused because JSON parsing yields a floating-point value.
    const char* bad[] = {
        R"({"platform":"windows","httpPort":0,"socksPort":1080})",
        R"({"platform":"windows","httpPort":"80a","socksPort":1080})",
        R"({"platform":"windows","httpPort":65536,"socksPort":1080})",
        R"({"platform":"windows","httpPort":80.0,"socksPort":1080})",
    };
    for (const char* text : bad) {
        try {
            parseWindowsProxyRecoveryOwner(parsed(text));
            ADD_FAILURE() << text;
        } catch (const SystemNetFormatError& error) {
            EXPECT_EQ(error.message(), QStringLiteral("Invalid Windows proxy recovery owner port"));
        }
    }
    try {
        // Both ports are valid, so it is the platform that gets refused.
        parseWindowsProxyRecoveryOwner(parsed(R"({"platform":"macos","httpPort":1,"socksPort":2})"));
        ADD_FAILURE();
    } catch (const SystemNetFormatError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Missing Windows proxy recovery owner"));
    }
}
