#include "app/system_net/windows_proxy/windows_proxy_access.h"

#include "app/log/secure_logger.h"
#include "app/platform/process_error.h"
#include "app/runtime/spawn.h"
#include "app/system_net/system_net_errors.h"
#include "app/system_net/windows_proxy/registry_value_entry.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace {

const QString kWindowsProxyAccessLog = QStringLiteral("[KilnCore] ");
constexpr Duration kRegQueryTimeout = std::chrono::seconds(3);
constexpr quint32 kBroadcastBudgetMs = 1000;
constexpr quint32 kBroadcastPerWindowMs = 50;
constexpr quint32 kRasMaxBufferBytes = 4 * 1024 * 1024;

QString quoted(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QString internetSettingsSubkey()
{
    return QString::fromLatin1(WindowsProxyAccess::kInternetSettingsSubkey);
}

QString regKey()
{
    return QString::fromLatin1(WindowsProxyAccess::kInternetSettingsRegKey);
}

// Closes a registry key on every way out.
class KeyCloser {
public:
    KeyCloser(WindowsProxyPlatform& platform, RegistryKeyHandle key)
        : m_platform(platform)
        , m_key(key)
    {
    }
    ~KeyCloser() { m_platform.regCloseKey(m_key); }
    KeyCloser(const KeyCloser&) = delete;
    KeyCloser& operator=(const KeyCloser&) = delete;

private:
    WindowsProxyPlatform& m_platform;
    RegistryKeyHandle m_key;
};

QList<PerConnectionOption> optionsOf(const WindowsProxySettings& settings)
{
    return {
        { Win32::kPerConnFlags, settings.flags, std::nullopt },
        { Win32::kPerConnFlagsUi, settings.flags, std::nullopt },
        { Win32::kPerConnProxyServer, 0, settings.server },
        { Win32::kPerConnProxyBypass, 0, settings.bypass },
        { Win32::kPerConnAutoConfigUrl, 0, settings.autoUrl },
    };
}

// The broadcast and the notification sequence, shared by both PowerShell scripts: a total
// budget of 1000 ms tested inside the enumeration callback, at most 50 ms per window.
const char kBroadcastCSharp[] = R"CS(
    public delegate bool EnumWindowsProc(IntPtr hWnd, IntPtr lParam);
    [DllImport("user32.dll", SetLastError = true)]
    public static extern bool EnumWindows(EnumWindowsProc callback, IntPtr lParam);
    [DllImport("user32.dll", SetLastError = true, CharSet = CharSet.Unicode)]
    public static extern IntPtr SendMessageTimeout(IntPtr hWnd, uint msg, UIntPtr wParam, string lParam, uint flags, uint timeout, out UIntPtr result);
    public static void BroadcastSettingChangeBounded() {
        var watch = System.Diagnostics.Stopwatch.StartNew();
        EnumWindows(delegate (IntPtr hWnd, IntPtr lParam) {
            long remaining = 1000 - watch.ElapsedMilliseconds;
            if (remaining <= 0) return false;
            UIntPtr ignored;
            SendMessageTimeout(hWnd, 0x001A, UIntPtr.Zero, "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                0x0001 | 0x0002, (uint)Math.Min(50, remaining), out ignored);
            return true;
        }, IntPtr.Zero);
    }
)CS";

} // namespace

WindowsProxyAccess::WindowsProxyAccess(
    WindowsProxyPlatform& platform, SystemCommandRunner& commands, WorkerExecutor& workers, WindowsBypassList bypass)
    : m_platform(platform)
    , m_commands(commands)
    , m_workers(workers)
    , m_bypass(std::move(bypass))
{
}

std::optional<RegistryValue> WindowsProxyAccess::queryRegistryValue(RegistryRoot root, const QString& subkey, const QString& name)
{
    RegistryKeyHandle key = 0;
    const long opened = m_platform.regOpenKey(root, subkey, Win32::kKeyQueryValue, &key);
    if (opened == Win32::kFileNotFound)
        return std::nullopt;
    if (opened != Win32::kSuccess)
        throw WindowsRegistryException(QStringLiteral("RegOpenKeyExW(") + quoted(subkey) + QStringLiteral(") failed"), opened);
    KeyCloser closer(m_platform, key);

    quint32 type = 0;
    quint32 size = 0;
    const long probe = m_platform.regQueryValue(key, name, &type, nullptr, &size);
    if ((probe == Win32::kSuccess || probe == Win32::kMoreData) && size > 0) {
        QByteArray buffer(static_cast<qsizetype>(size), '\0');
        const long fetched = m_platform.regQueryValue(key, name, &type, &buffer, &size);
        if (fetched != Win32::kSuccess)
            throw WindowsRegistryException(QStringLiteral("RegQueryValueExW(") + quoted(name) + QStringLiteral(") fetch failed"), fetched);
        buffer.truncate(static_cast<qsizetype>(std::min<quint32>(size, static_cast<quint32>(buffer.size()))));
        return RegistryValue { type, buffer };
    }
    if (probe == Win32::kSuccess)
        return RegistryValue { type, {} };
    if (probe == Win32::kFileNotFound)
        return std::nullopt;
    throw WindowsRegistryException(QStringLiteral("RegQueryValueExW(") + quoted(name) + QStringLiteral(") probe failed"), probe);
}

void WindowsProxyAccess::writeRegistryBytes(
    const QByteArray& bytes, RegistryRoot root, const QString& subkey, quint32 type, const QString& name)
{
    RegistryKeyHandle key = 0;
    const long opened = m_platform.regOpenKey(root, subkey, Win32::kKeySetValue, &key);
    if (opened != Win32::kSuccess)
        throw WindowsRegistryException(QStringLiteral("RegOpenKeyExW(") + quoted(subkey) + QStringLiteral(", write) failed"), opened);
    KeyCloser closer(m_platform, key);
    const long set = m_platform.regSetValue(key, name, type, bytes);
    if (set != Win32::kSuccess)
        throw WindowsRegistryException(QStringLiteral("RegSetValueExW(") + quoted(name) + QStringLiteral(") failed"), set);
}

void WindowsProxyAccess::deleteRegistryValue(RegistryRoot root, const QString& name)
{
    RegistryKeyHandle key = 0;
    const long opened = m_platform.regOpenKey(root, internetSettingsSubkey(), Win32::kKeySetValue, &key);
    if (opened == Win32::kFileNotFound)
        return;
    if (opened != Win32::kSuccess)
        throw WindowsRegistryException(
            QStringLiteral("RegOpenKeyExW(\"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\", delete) failed"), opened);
    KeyCloser closer(m_platform, key);
    const long deleted = m_platform.regDeleteValue(key, name);
    if (deleted != Win32::kSuccess && deleted != Win32::kFileNotFound)
        throw WindowsRegistryException(QStringLiteral("RegDeleteValueW(") + quoted(name) + QStringLiteral(") failed"), deleted);
}

void WindowsProxyAccess::writeRegistryString(const QString& name, const QString& text, quint32 type)
{
    writeRegistryBytes(RegistryValue::encodeString(text), RegistryRoot::currentUser, internetSettingsSubkey(), type, name);
}

void WindowsProxyAccess::writeRegistryDword(const QString& name, quint32 value)
{
    writeRegistryBytes(RegistryValue::encodeDword(value), RegistryRoot::currentUser, internetSettingsSubkey(), RegistryValue::kDword, name);
}

Json WindowsProxyAccess::parseRegQueryOutput(const QString& output, const QString& name)
{
    static const QRegularExpression separator(QStringLiteral("\\s{2,}"));
    const QString lowerName = name.toLower();
    for (QString line : output.split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (!line.toLower().startsWith(lowerName))
            continue;
        const QStringList parts = line.split(separator);
        if (parts.size() < 2 || parts.at(0).compare(name, Qt::CaseInsensitive) != 0)
            continue;
        // reg.exe prints an empty value without a data column: it exists and is empty.
        if (parts.size() == 2 && !parts.at(1).startsWith(QLatin1String("REG_")))
            continue;
        return registryEntry(parts.at(1).trimmed(), parts.mid(2).join(QStringLiteral("  ")).trimmed());
    }
    return registryEntryAbsent();
}

QCoro::Task<Json> WindowsProxyAccess::readInternetSettingsValue(QString name)
{
    try {
        const std::optional<RegistryValue> value = queryRegistryValue(RegistryRoot::currentUser, internetSettingsSubkey(), name);
        if (!value)
            co_return registryEntryAbsent();
        if (value->type == RegistryValue::kDword)
            co_return registryDwordEntry(QStringLiteral("0x") + QString::number(value->number().value_or(0), 16));
        co_return registryEntry(value->type == RegistryValue::kExpandString ? QStringLiteral("REG_EXPAND_SZ") : QStringLiteral("REG_SZ"),
            value->text().value_or(QString()));
    } catch (const std::exception& error) {
        appLog(kWindowsProxyAccessLog + QStringLiteral("advapi32 FFI query ") + quoted(name)
            + QStringLiteral(" failed, falling back to reg.exe: ") + systemNetErrorText(error));
    }
    // (Argument lists are built before any co_await: g++ 12 cannot keep a braced list alive
    // across a suspension.)
    const QStringList query { QStringLiteral("query"), regKey() };
    const ProcessOutput output
        = co_await m_commands.run(QStringLiteral("reg"), query, QStringLiteral("reg query ") + quoted(name), {}, kRegQueryTimeout);
    co_return parseRegQueryOutput(decodeCommandOutput(output.standardOutput), name);
}

QString WindowsProxyAccess::registryDwordArgument(const QString& data)
{
    if (!data.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        return data;
    bool ok = false;
    const qulonglong value = data.mid(2).toULongLong(&ok, 16);
    return ok ? QString::number(value) : QStringLiteral("0");
}

QCoro::Task<void> WindowsProxyAccess::writeInternetSettingsValue(QString name, Json entry)
{
    const QString type = registryEntryType(entry).value_or(QStringLiteral("REG_SZ"));
    const bool nativeType = type == QLatin1String("REG_DWORD") || type == QLatin1String("REG_SZ") || type == QLatin1String("REG_EXPAND_SZ");
    if (!registryEntryExists(entry) || nativeType) {
        try {
            if (!registryEntryExists(entry)) {
                deleteRegistryValue(RegistryRoot::currentUser, name);
            } else if (type == QLatin1String("REG_DWORD")) {
                writeRegistryDword(name, static_cast<quint32>(parseRegistryNumber(entry).value_or(0)));
            } else {
                writeRegistryString(name, registryEntryData(entry).value_or(QString()),
                    type == QLatin1String("REG_EXPAND_SZ") ? RegistryValue::kExpandString : RegistryValue::kString);
            }
            co_return;
        } catch (const std::exception& error) {
            appLog(kWindowsProxyAccessLog + QStringLiteral("advapi32 FFI write ") + quoted(name)
                + QStringLiteral(" failed, falling back to reg.exe: ") + systemNetErrorText(error));
        }
    }
    co_await writeWithRegExe(name, entry);
}

QCoro::Task<void> WindowsProxyAccess::writeWithRegExe(QString name, Json entry)
{
    if (registryEntryExists(entry)) {
        const QString type = registryEntryType(entry).value_or(QStringLiteral("REG_SZ"));
        QString data = registryEntryData(entry).value_or(QString());
        if (type == QLatin1String("REG_DWORD"))
            data = registryDwordArgument(data);
        const QStringList add { QStringLiteral("add"), regKey(), QStringLiteral("/v"), name, QStringLiteral("/t"), type,
            QStringLiteral("/d"), data, QStringLiteral("/f") };
        co_await m_commands.run(QStringLiteral("reg"), add, QStringLiteral("Write Windows proxy registry value ") + name);
        co_return;
    }
    const Json current = co_await readInternetSettingsValue(name);
    if (!registryEntryExists(current))
        co_return;
    const QStringList deletion { QStringLiteral("delete"), regKey(), QStringLiteral("/v"), name, QStringLiteral("/f") };
    co_await m_commands.run(QStringLiteral("reg"), deletion, QStringLiteral("Delete Windows proxy registry value ") + name);
}

QCoro::Task<Json> WindowsProxyAccess::readInternetSettingsValues(bool includeConnections, OwnedPorts ports)
{
    const QStringList names = InternetSettingsValue::all();
    QList<Future<Json>> reads;
    for (const QString& name : names)
        reads << toFuture(readInternetSettingsValue(name));
    Json snapshot = Json::object();
    for (qsizetype i = 0; i < names.size(); ++i)
        snapshot[names.at(i).toStdString()] = co_await reads.at(i);
    if (!includeConnections)
        co_return snapshot;

    // Lambdas are named before they reach a co_await: g++ 12 destroys a lambda temporary of a
    // co_await expression twice.
    const auto readAll = [this]() -> std::pair<QList<WindowsProxySettings>, bool> { return readAllConnectionSettings(); };
    const auto [records, incomplete] = co_await m_workers.call(readAll);
    Json connections = Json::array();
    Json applied = Json::array();
    const QString lanOverride = registryEntryExists(snapshot[InternetSettingsValue::kProxyOverride])
        ? registryEntryData(snapshot[InternetSettingsValue::kProxyOverride]).value_or(QString())
        : QString();
    for (const WindowsProxySettings& record : records) {
        connections.push_back((record.pointsToOwnedProxy(ports) ? record.disabledCopy() : record).toJson());
        const QString base = record.isLan() ? lanOverride + QLatin1Char(';') + record.bypass : record.bypass;
        applied.push_back(record.ownedCopy(ports.http, m_bypass.merge(base)).toJson());
    }
    snapshot["connections"] = connections;
    snapshot["connectionsIncomplete"] = incomplete;
    snapshot["appliedConnections"] = applied;
    co_return snapshot;
}

WindowsProxySettings WindowsProxyAccess::readConnectionSettings(const std::optional<QString>& connection)
{
    QList<PerConnectionOption> options {
        { Win32::kPerConnFlagsUi, 0, std::nullopt },
        { Win32::kPerConnProxyServer, 0, std::nullopt },
        { Win32::kPerConnProxyBypass, 0, std::nullopt },
        { Win32::kPerConnAutoConfigUrl, 0, std::nullopt },
    };
    if (!m_platform.internetQueryPerConnectionOptions(connection, options)) {
        // Older systems refuse the UI flags option; the plain flags mean the same here.
        for (auto& option : options) {
            option.number = 0;
            option.text.reset();
        }
        options[0].option = Win32::kPerConnFlags;
        if (!m_platform.internetQueryPerConnectionOptions(connection, options))
            throw WindowsWinInetException(QStringLiteral("WinInet proxy read failed: ") + QString::number(m_platform.lastError()));
    }
    WindowsProxySettings settings;
    settings.connection = connection;
    settings.flags = options.at(0).number;
    settings.server = options.at(1).text.value_or(QString());
    settings.bypass = options.at(2).text.value_or(QString());
    settings.autoUrl = options.at(3).text.value_or(QString());
    return settings;
}

void WindowsProxyAccess::applyConnectionSettingsNative(const WindowsProxySettings& settings)
{
    if (!m_platform.internetSetPerConnectionOptions(settings.connection, optionsOf(settings)))
        throw WindowsWinInetException(QStringLiteral("InternetSetOptionW(INTERNET_OPTION_PER_CONNECTION_OPTION) returned FALSE"));
}

void WindowsProxyAccess::broadcastSettingChangeBounded()
{
    const QList<WindowHandle> windows = m_platform.enumTopLevelWindows();
    const quint64 started = m_platform.tickCountMs();
    for (const WindowHandle window : windows) {
        const qint64 remaining = static_cast<qint64>(kBroadcastBudgetMs) - static_cast<qint64>(m_platform.tickCountMs() - started);
        if (remaining <= 0)
            break;
        m_platform.sendSettingChange(window, internetSettingsSubkey(), Win32::kSmtoBlock | Win32::kSmtoAbortIfHung,
            static_cast<quint32>(std::min<qint64>(kBroadcastPerWindowMs, remaining)));
    }
}

void WindowsProxyAccess::notifyProxyChanged()
{
    m_platform.internetSetOption(Win32::kInternetOptionSettingsChanged);
    m_platform.internetSetOption(Win32::kInternetOptionRefresh);
    broadcastSettingChangeBounded();
    m_platform.internetSetOption(Win32::kInternetOptionSettingsChanged);
    m_platform.internetSetOption(Win32::kInternetOptionRefresh);
}

QStringList WindowsProxyAccess::listRasEntryNames()
{
    quint32 size = 0;
    quint32 count = 0;
    quint32 result = m_platform.rasEnumEntries(nullptr, &size, &count);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (result == 0 && count == 0)
            return {};
        if (result != Win32::kBufferTooSmall || size == 0 || size > kRasMaxBufferBytes)
            throw WindowsWinInetException(QStringLiteral("RAS enumeration failed: ") + QString::number(result));
        const quint32 records = (size + Win32::kRasEntryNameSize - 1) / Win32::kRasEntryNameSize;
        QList<RasEntryNameRecord> buffer(static_cast<qsizetype>(records));
        buffer[0].size = Win32::kRasEntryNameSize;
        size = records * Win32::kRasEntryNameSize;
        result = m_platform.rasEnumEntries(&buffer, &size, &count);
        if (result != 0)
            continue;
        if (count > records)
            throw WindowsWinInetException(QStringLiteral("Invalid RAS count"));
        QStringList names;
        for (quint32 i = 0; i < count; ++i) {
            QString name = buffer.at(static_cast<qsizetype>(i)).name.left(Win32::kRasMaxEntryName);
            const qsizetype nul = name.indexOf(QChar(u'\0'));
            if (nul >= 0)
                name.truncate(nul);
            if (!name.isEmpty() && !names.contains(name))
                names << name;
        }
        return names;
    }
    throw WindowsWinInetException(QStringLiteral("RAS entries changed repeatedly during read"));
}

std::pair<QList<WindowsProxySettings>, bool> WindowsProxyAccess::readAllConnectionSettings()
{
    QList<WindowsProxySettings> records { readConnectionSettings(std::nullopt) };
    QStringList names;
    try {
        names = listRasEntryNames();
    } catch (const std::exception&) {
        return { records, true };
    }
    bool incomplete = false;
    for (const QString& name : std::as_const(names)) {
        try {
            records << readConnectionSettings(name);
        } catch (const std::exception&) {
            incomplete = true;
        }
    }
    return { records, incomplete };
}

Future<WindowsProxySettings> WindowsProxyAccess::readConnectionSettingsInWorker(const std::optional<QString>& connection)
{
    return m_workers.call([this, connection] { return readConnectionSettings(connection); });
}

Future<QStringList> WindowsProxyAccess::listRasEntryNamesInWorker()
{
    return m_workers.call([this] { return listRasEntryNames(); });
}

QString WindowsProxyAccess::powerShellQuoted(const QString& text)
{
    QString quotedText = QStringLiteral("'");
    for (const QChar c : text) {
        quotedText += c;
        // PowerShell ends a single-quoted string at any of these; doubled, each is literal.
        if (c == QLatin1Char('\'') || c == QChar(0x2018) || c == QChar(0x2019) || c == QChar(0x201A) || c == QChar(0x201B))
            quotedText += c;
    }
    return quotedText + QLatin1Char('\'');
}

QString WindowsProxyAccess::applyScript(const WindowsProxySettings& settings)
{
    QString script = QStringLiteral(R"CS(Add-Type -ErrorAction SilentlyContinue -TypeDefinition @'
using System;
using System.ComponentModel;
using System.Runtime.InteropServices;
public static class WinInetProxyConfig {
    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Unicode)]
    public struct Option { public int dwOption; public IntPtr value; }
    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Unicode)]
    public struct OptionList { public int dwSize; public IntPtr pszConnection; public int dwOptionCount; public int dwOptionError; public IntPtr pOptions; }
    [DllImport("wininet.dll", SetLastError = true, CharSet = CharSet.Unicode)]
    public static extern bool InternetSetOption(IntPtr hInternet, int dwOption, IntPtr lpBuffer, int dwBufferLength);
)CS");
    script += QString::fromLatin1(kBroadcastCSharp);
    script += QStringLiteral(R"CS(
    public static void SetManualProxy(int flags, string proxyServer, string proxyBypass, string autoUrl, string connection) {
        int[] ids = { 1, 10, 2, 3, 4 };
        int optionSize = Marshal.SizeOf(typeof(Option));
        IntPtr options = Marshal.AllocCoTaskMem(optionSize * ids.Length);
        IntPtr[] texts = { IntPtr.Zero, IntPtr.Zero, Marshal.StringToHGlobalUni(proxyServer), Marshal.StringToHGlobalUni(proxyBypass), Marshal.StringToHGlobalUni(autoUrl) };
        IntPtr name = connection == null ? IntPtr.Zero : Marshal.StringToHGlobalUni(connection);
        IntPtr list = IntPtr.Zero;
        try {
            for (int i = 0; i < ids.Length; i++) {
                Option o = new Option();
                o.dwOption = ids[i];
                o.value = i < 2 ? new IntPtr(flags) : texts[i];
                Marshal.StructureToPtr(o, new IntPtr(options.ToInt64() + i * optionSize), false);
            }
            OptionList l = new OptionList();
            l.dwSize = Marshal.SizeOf(typeof(OptionList));
            l.pszConnection = name;
            l.dwOptionCount = ids.Length;
            l.pOptions = options;
            list = Marshal.AllocCoTaskMem(l.dwSize);
            Marshal.StructureToPtr(l, list, false);
            if (!InternetSetOption(IntPtr.Zero, 75, list, l.dwSize)) {
                int code = Marshal.GetLastWin32Error();
                throw new Win32Exception(code, "InternetSetOption(INTERNET_OPTION_PER_CONNECTION_OPTION) failed (win32=" + code + ")");
            }
        } finally {
            for (int i = 2; i < texts.Length; i++) Marshal.FreeHGlobal(texts[i]);
            if (name != IntPtr.Zero) Marshal.FreeHGlobal(name);
            if (list != IntPtr.Zero) Marshal.FreeCoTaskMem(list);
            Marshal.FreeCoTaskMem(options);
        }
        InternetSetOption(IntPtr.Zero, 39, IntPtr.Zero, 0);
        InternetSetOption(IntPtr.Zero, 37, IntPtr.Zero, 0);
        BroadcastSettingChangeBounded();
        InternetSetOption(IntPtr.Zero, 39, IntPtr.Zero, 0);
        InternetSetOption(IntPtr.Zero, 37, IntPtr.Zero, 0);
    }
}
'@
)CS");
    script += QStringLiteral("[WinInetProxyConfig]::SetManualProxy(") + QString::number(settings.flags) + QStringLiteral(", ")
        + powerShellQuoted(settings.server) + QStringLiteral(", ") + powerShellQuoted(settings.bypass) + QStringLiteral(", ")
        + powerShellQuoted(settings.autoUrl) + QStringLiteral(", ")
        + (settings.connection ? powerShellQuoted(*settings.connection) : QStringLiteral("$null")) + QLatin1Char(')');
    return script;
}

QString WindowsProxyAccess::refreshScript()
{
    QString script = QStringLiteral(R"CS(Add-Type -ErrorAction SilentlyContinue -TypeDefinition @'
using System;
using System.Runtime.InteropServices;
public static class WinInetProxyRefresh {
    [DllImport("wininet.dll", SetLastError = true)]
    public static extern bool InternetSetOption(IntPtr hInternet, int dwOption, IntPtr lpBuffer, int dwBufferLength);
)CS");
    script += QString::fromLatin1(kBroadcastCSharp);
    script += QStringLiteral(R"CS(}
'@
[WinInetProxyRefresh]::InternetSetOption([IntPtr]::Zero, 37, [IntPtr]::Zero, 0) | Out-Null
[WinInetProxyRefresh]::InternetSetOption([IntPtr]::Zero, 39, [IntPtr]::Zero, 0) | Out-Null
[WinInetProxyRefresh]::BroadcastSettingChangeBounded()
[WinInetProxyRefresh]::InternetSetOption([IntPtr]::Zero, 39, [IntPtr]::Zero, 0) | Out-Null
[WinInetProxyRefresh]::InternetSetOption([IntPtr]::Zero, 37, [IntPtr]::Zero, 0) | Out-Null)CS");
    return script;
}

QCoro::Task<void> WindowsProxyAccess::applyConnectionSettings(WindowsProxySettings settings)
{
    try {
        const std::function<void()> apply = [this, settings] {
            applyConnectionSettingsNative(settings);
            notifyProxyChanged();
        };
        co_await m_workers.run(apply);
        co_return;
    } catch (const std::exception& error) {
        appLog(kWindowsProxyAccessLog
            + QStringLiteral("wininet FFI apply failed, falling back to PowerShell (expected on non-x64 or if wininet.dll is missing): ")
            + systemNetErrorText(error));
    }
    bool applied = false;
    try {
        const QStringList arguments { QStringLiteral("-NoProfile"), QStringLiteral("-Command"), applyScript(settings) };
        co_await m_commands.run(QStringLiteral("powershell"), arguments, QStringLiteral("Apply Windows per-connection proxy via WinInet"));
        applied = true;
    } catch (const std::exception&) {
    }
    if (!applied)
        throw SystemNetStateError(QStringLiteral("PowerShell WinInet configuration failed"));
}

QCoro::Task<void> WindowsProxyAccess::applyAndConfirmConnectionSettings(WindowsProxySettings settings)
{
    co_await applyConnectionSettings(settings);
    const WindowsProxySettings live = co_await readConnectionSettingsInWorker(settings.connection);
    if (!live.sameAs(settings))
        throw SystemNetStateError(QStringLiteral("WinInet effective configuration did not read back as applied"));
}

QCoro::Task<void> WindowsProxyAccess::refreshInternetSettings()
{
    try {
        const std::function<void()> notify = [this] { notifyProxyChanged(); };
        co_await m_workers.run(notify);
        co_return;
    } catch (const std::exception& error) {
        appLog(kWindowsProxyAccessLog + QStringLiteral("wininet FFI refresh failed, falling back to PowerShell: ")
            + systemNetErrorText(error));
    }
    try {
        const QStringList arguments { QStringLiteral("-NoProfile"), QStringLiteral("-Command"), refreshScript() };
        co_await m_commands.run(QStringLiteral("powershell"), arguments, QStringLiteral("Refresh Windows Internet Settings"));
    } catch (const ProcessError& error) {
        appLog(kWindowsProxyAccessLog + QStringLiteral("WinInet refresh failed, registry write still applied: ") + systemNetErrorText(error)
            + QStringLiteral(". On Windows 7 SP1 without .NET Framework 3.5 SP1 this is expected — already-running apps will pick up the "
                             "new proxy state on next launch."));
    }
}
