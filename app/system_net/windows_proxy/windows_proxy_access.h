#pragma once

// Reading and changing the current user's Windows proxy configuration: the Internet
// Settings registry values, the WinInet per-connection options of the LAN and of every
// dial-up entry, the change notification, the dial-up entry list and the connection blobs.
// Native calls go first; when they fail the same operation is done by reg.exe or
// PowerShell, and each fallback is logged with the words "falling back to".
//
// Threads: registry calls run on the main thread; the functions marked "blocking" run
// inside a worker (WorkerExecutor) and touch nothing but the platform; the tasks are
// started and resumed on the main thread.

#include "app/platform/windows_proxy_platform.h"
#include "app/runtime/json.h"
#include "app/runtime/worker_executor.h"
#include "app/system_net/system_command_runner.h"
#include "app/system_net/windows_proxy/owned_ports.h"
#include "app/system_net/windows_proxy/registry_value.h"
#include "app/system_net/windows_proxy/windows_bypass_list.h"
#include "app/system_net/windows_proxy/windows_proxy_settings.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QStringList>

#include <optional>
#include <utility>

class WindowsProxyAccess {
public:
    static constexpr char kInternetSettingsSubkey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    static constexpr char kInternetSettingsRegKey[] = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

    WindowsProxyAccess(WindowsProxyPlatform& platform, SystemCommandRunner& commands, WorkerExecutor& workers,
        WindowsBypassList bypass = WindowsBypassList());

    const WindowsBypassList& bypassList() const { return m_bypass; }
    WorkerExecutor& workers() { return m_workers; }

    // Registry, native. Failures throw WindowsRegistryException (or NativeBindingError).
    std::optional<RegistryValue> queryRegistryValue(RegistryRoot root, const QString& subkey, const QString& name);
    void writeRegistryBytes(const QByteArray& bytes, RegistryRoot root, const QString& subkey, quint32 type, const QString& name);
    // Under the Internet Settings key; a value or key that does not exist is no failure.
    void deleteRegistryValue(RegistryRoot root, const QString& name);
    void writeRegistryString(const QString& name, const QString& text, quint32 type = RegistryValue::kString);
    void writeRegistryDword(const QString& name, quint32 value);

    // Internet Settings values, native with the reg.exe fallback.
    QCoro::Task<Json> readInternetSettingsValue(QString name);
    // Writes the entry, or deletes the value when the entry says it does not exist.
    QCoro::Task<void> writeInternetSettingsValue(QString name, Json entry);
    // The five values; with connections also "connections", "connectionsIncomplete" and
    // "appliedConnections" as the capture stores them (records of the owned proxy are
    // stored disabled; applied records are the owned copies with the merged bypass).
    QCoro::Task<Json> readInternetSettingsValues(bool includeConnections = false, OwnedPorts ports = {});

    // WinInet and RAS, blocking.
    WindowsProxySettings readConnectionSettings(const std::optional<QString>& connection);
    void applyConnectionSettingsNative(const WindowsProxySettings& settings);
    void notifyProxyChanged();
    QStringList listRasEntryNames();
    // The LAN record (its failure propagates), then one per readable dial-up entry; the flag
    // says some entry (or the list) could not be read.
    std::pair<QList<WindowsProxySettings>, bool> readAllConnectionSettings();

    // WinInet, from the main thread.
    Future<WindowsProxySettings> readConnectionSettingsInWorker(const std::optional<QString>& connection);
    Future<QStringList> listRasEntryNamesInWorker();
    QCoro::Task<void> applyConnectionSettings(WindowsProxySettings settings);
    QCoro::Task<void> applyAndConfirmConnectionSettings(WindowsProxySettings settings);
    QCoro::Task<void> refreshInternetSettings();

    // PowerShell texts, exposed for tests of their quoting.
    static QString applyScript(const WindowsProxySettings& settings);
    static QString refreshScript();
    // 'text' with every single quote (and the typographic single quotes PowerShell also
    // treats as quotes) doubled.
    static QString powerShellQuoted(const QString& text);

    // The "data" for reg.exe of a REG_DWORD entry: a "0x" text in decimal ("0" when it does not
    // parse); other data unchanged.
    static QString registryDwordArgument(const QString& data);
    // A value's entry from the output of "reg query <key>"; {"exists": false} when not listed.
    static Json parseRegQueryOutput(const QString& output, const QString& name);

private:
    void broadcastSettingChangeBounded();
    QCoro::Task<void> writeWithRegExe(QString name, Json entry);

    WindowsProxyPlatform& m_platform;
    SystemCommandRunner& m_commands;
    WorkerExecutor& m_workers;
    WindowsBypassList m_bypass;
};
