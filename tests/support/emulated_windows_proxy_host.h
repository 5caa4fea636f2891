#pragma once

// A faithful stand-in for the Windows proxy configuration of one user, behind the platform
// interface the proxy code calls: typed Internet Settings values (and any other HKCU key),
// the WinInet per-connection options of the LAN and of each dial-up entry, the dial-up
// entry list with RasEnumEntriesW's buffer protocol, top-level windows that may hang, a
// tick count that only the broadcast advances, and the last error.
//
// As on Windows, applying the LAN options through WinInet also writes the legacy registry
// values and the DefaultConnectionSettings blob.
//
// Faults: a hook sees every call (kind and target) and may make it fail with a code;
// libraries can be made unbindable; the RAS enumeration can be scripted per call.
//
// Threads: every method locks; the proxy code calls it from workers and the main thread.

#include "app/platform/windows_proxy_platform.h"
#include "app/runtime/json.h"
#include "app/system_net/windows_proxy/windows_proxy_settings.h"

#include <QHash>
#include <QMap>
#include <QMutex>
#include <QSet>
#include <QStringList>

#include <functional>

class EmulatedWindowsProxyHost : public WindowsProxyPlatform {
public:
    enum class Call { regOpen, regQueryProbe, regQueryFetch, regSet, regDelete, inetQuery, inetSet, inetOption, rasEnum };
    enum class Library { advapi32, wininet, user32, kernel32, rasapi32 };
    struct CallInfo {
        Call call;
        QString target; // value name, subkey, connection name ("" for the LAN), option number
    };
    // Answers a failure code for a call, or none to let it run.
    using FaultHook = std::function<std::optional<long>(const CallInfo& call)>;
    // Answers a RasEnumEntriesW result in place of the emulation, or none.
    using RasScript
        = std::function<std::optional<quint32>(int callIndex, QList<RasEntryNameRecord>* buffer, quint32* size, quint32* count)>;

    struct StoredValue {
        QString name;
        quint32 type = 0;
        QByteArray data;
    };
    static constexpr quint32 kAbsentType = 0xFFFFFFFFu;
    // Stands in for a stored value on one read of an Internet Settings value (probe or fetch),
    // as if another program had changed it just then; a value of kAbsentType reads as
    // missing; none leaves the read alone. Runs under the host's lock.
    using ReadHook = std::function<std::optional<StoredValue>(const QString& name, bool probe)>;

    EmulatedWindowsProxyHost();

    // WindowsProxyPlatform
    long regOpenKey(RegistryRoot root, const QString& subkey, quint32 access, RegistryKeyHandle* key) override;
    long regQueryValue(RegistryKeyHandle key, const QString& name, quint32* type, QByteArray* buffer, quint32* size) override;
    long regSetValue(RegistryKeyHandle key, const QString& name, quint32 type, const QByteArray& data) override;
    long regDeleteValue(RegistryKeyHandle key, const QString& name) override;
    long regCloseKey(RegistryKeyHandle key) override;
    bool internetQueryPerConnectionOptions(const std::optional<QString>& connection, QList<PerConnectionOption>& options) override;
    bool internetSetPerConnectionOptions(const std::optional<QString>& connection, const QList<PerConnectionOption>& options) override;
    bool internetSetOption(quint32 option) override;
    quint32 lastError() override;
    quint64 tickCountMs() override;
    QList<WindowHandle> enumTopLevelWindows() override;
    void sendSettingChange(WindowHandle window, const QString& area, quint32 flags, quint32 timeoutMs) override;
    quint32 rasEnumEntries(QList<RasEntryNameRecord>* buffer, quint32* size, quint32* count) override;

    // Fault injection.
    void setFaultHook(FaultHook hook);
    void setUnbound(Library library, bool unbound = true);
    void setRasScript(RasScript script);
    void setFlagsUiSupported(bool supported);
    void setReadHook(ReadHook hook);

    // The machine's state, for tests to set and inspect. Registry helpers address the
    // Internet Settings key unless given a subkey.
    void setRegistryString(const QString& name, const QString& text, quint32 type = 1);
    void setRegistryDword(const QString& name, quint32 value);
    void setRegistryBinary(const QString& subkey, const QString& name, const QByteArray& data);
    void removeRegistryValue(const QString& name, const QString& subkey = {});
    void removeKey(const QString& subkey);
    std::optional<StoredValue> registryValue(const QString& name, const QString& subkey = {}) const;
    // The value as a registry entry ({"exists", "type", "data"}), DWORDs as decimal text.
    Json registryEntry(const QString& name) const;
    QList<StoredValue> registryValues(const QString& subkey = {}) const;
    bool keyExists(const QString& subkey) const;
    void createKey(const QString& subkey);

    // What the Windows settings page does: the LAN options with their registry mirror.
    void setLan(const WindowsProxySettings& settings);
    WindowsProxySettings lan() const;
    void addRasEntry(const QString& name, WindowsProxySettings settings = {});
    void removeRasEntry(const QString& name);
    void setRasConnection(const QString& name, const WindowsProxySettings& settings);
    std::optional<WindowsProxySettings> rasConnection(const QString& name) const;
    QStringList rasEntries() const;

    // Top-level windows; a hung one answers only after its hang (capped by the time-out).
    void addWindows(int count, quint32 hangMs = 0);

    int notificationCount(quint32 option) const;
    int broadcastMessages() const;
    QList<CallInfo> calls() const;
    int callCount(Call call) const;
    int openKeys() const;

    // WinInet writes made by PowerShell's own bindings (the fallback); faults do not apply.
    void applyFromScript(
        const std::optional<QString>& connection, quint32 flags, const QString& server, const QString& bypass, const QString& autoUrl);
    void noteScriptRefresh();

    static QString internetSettingsSubkey();

private:
    struct Options {
        quint32 flags = WindowsProxySettings::kDirect;
        QString server, bypass, autoUrl;
    };

    std::optional<long> faultLocked(Call call, const QString& target);
    void checkBound(Library library) const;
    void mirrorLanLocked(const Options& options);
    void setValueLocked(const QString& subkey, const QString& name, quint32 type, const QByteArray& data);
    static QString normal(const QString& text) { return text.toLower(); }

    mutable QMutex m_mutex;
    QMap<QString, QMap<QString, StoredValue>> m_keys; // lower-cased subkey -> lower-cased name
    QHash<RegistryKeyHandle, QString> m_open;
    RegistryKeyHandle m_nextHandle = 0x100;
    Options m_lan;
    QStringList m_rasOrder;
    QHash<QString, Options> m_ras;
    QList<quint32> m_windowHangs;
    quint64 m_tick = 1000;
    quint32 m_lastError = 0;
    quint32 m_blobCounter = 1;
    QHash<quint32, int> m_notifications;
    int m_broadcasts = 0;
    bool m_flagsUi = true;
    int m_rasCalls = 0;
    QSet<Library> m_unbound;
    FaultHook m_faults;
    RasScript m_rasScript;
    ReadHook m_readHook;
    QList<CallInfo> m_calls;
};
