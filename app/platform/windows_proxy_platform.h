#pragma once

// The Windows functions the system proxy code calls: the registry (advapi32), the WinInet
// per-connection proxy options and change notifications (wininet), the top-level window
// broadcast (user32), the tick count and last error (kernel32) and the dial-up entry list
// (rasapi32). Each function keeps the shape of its Win32 call (codes in, codes out); texts
// and buffers are Qt values instead of raw memory.
//
// Each library is bound on first use by the thread that calls it; a library or function
// that cannot be bound throws NativeBindingError from the call.
//
// Threads: every function may be called from any thread (WinInet and RAS calls run in
// workers, registry calls on the main thread).

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace Win32 {
inline constexpr long kSuccess = 0;
inline constexpr long kFileNotFound = 2;
inline constexpr long kAccessDenied = 5;
inline constexpr long kMoreData = 234;
inline constexpr quint32 kBufferTooSmall = 603;

inline constexpr quint32 kKeyQueryValue = 0x1;
inline constexpr quint32 kKeySetValue = 0x2;

// InternetSetOptionW / InternetQueryOptionW options.
inline constexpr quint32 kInternetOptionRefresh = 37;
inline constexpr quint32 kInternetOptionSettingsChanged = 39;
inline constexpr quint32 kInternetOptionPerConnectionOption = 75;

// INTERNET_PER_CONN_* option ids.
inline constexpr quint32 kPerConnFlags = 1;
inline constexpr quint32 kPerConnProxyServer = 2;
inline constexpr quint32 kPerConnProxyBypass = 3;
inline constexpr quint32 kPerConnAutoConfigUrl = 4;
inline constexpr quint32 kPerConnFlagsUi = 10;

inline constexpr quint32 kWmSettingChange = 0x001A;
inline constexpr quint32 kSmtoBlock = 0x0001;
inline constexpr quint32 kSmtoAbortIfHung = 0x0002;

// RASENTRYNAMEW: 1048 bytes, names of at most 257 UTF-16 units with the terminating NUL.
inline constexpr quint32 kRasEntryNameSize = 1048;
inline constexpr int kRasMaxEntryName = 257;
} // namespace Win32

enum class RegistryRoot { currentUser };

using RegistryKeyHandle = quintptr;
using WindowHandle = quintptr;

// One INTERNET_PER_CONN_OPTIONW: a number for the flags, a text for the others.
struct PerConnectionOption {
    quint32 option = 0;
    quint32 number = 0;
    // none stands for a NULL text pointer.
    std::optional<QString> text;
};

// One RASENTRYNAMEW record of the caller's buffer.
struct RasEntryNameRecord {
    quint32 size = 0;
    QString name; // as the buffer holds it: at most 257 units, possibly without its NUL
};

class WindowsProxyPlatform {
public:
    virtual ~WindowsProxyPlatform() = default;

    // advapi32
    virtual long regOpenKey(RegistryRoot root, const QString& subkey, quint32 access, RegistryKeyHandle* key) = 0;
    // With buffer == nullptr a probe: *size receives the size in bytes. Otherwise *size is the
    // buffer's capacity on entry and the bytes returned on exit.
    virtual long regQueryValue(RegistryKeyHandle key, const QString& name, quint32* type, QByteArray* buffer, quint32* size) = 0;
    virtual long regSetValue(RegistryKeyHandle key, const QString& name, quint32 type, const QByteArray& data) = 0;
    virtual long regDeleteValue(RegistryKeyHandle key, const QString& name) = 0;
    virtual long regCloseKey(RegistryKeyHandle key) = 0;

    // wininet: INTERNET_OPTION_PER_CONNECTION_OPTION for a connection (none: the LAN). The
    // query fills the options' values and releases the returned texts itself.
    virtual bool internetQueryPerConnectionOptions(const std::optional<QString>& connection, QList<PerConnectionOption>& options) = 0;
    virtual bool internetSetPerConnectionOptions(const std::optional<QString>& connection, const QList<PerConnectionOption>& options) = 0;
    // InternetSetOptionW(NULL, option, NULL, 0).
    virtual bool internetSetOption(quint32 option) = 0;

    // kernel32
    virtual quint32 lastError() = 0;
    virtual quint64 tickCountMs() = 0;

    // user32: EnumWindows, and SendMessageTimeoutW(window, WM_SETTINGCHANGE, 0, area, flags, timeout).
    virtual QList<WindowHandle> enumTopLevelWindows() = 0;
    virtual void sendSettingChange(WindowHandle window, const QString& area, quint32 flags, quint32 timeoutMs) = 0;

    // rasapi32 RasEnumEntriesW(NULL, NULL, buffer, &size, &count); buffer == nullptr probes.
    virtual quint32 rasEnumEntries(QList<RasEntryNameRecord>* buffer, quint32* size, quint32* count) = 0;
};
