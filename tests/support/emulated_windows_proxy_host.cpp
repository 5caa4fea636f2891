/*
 * Emulates the registry, WinInet, RAS and window-message calls that Windows proxy code makes, all
 * in memory. Calls under test generally check that their library is bound, log themselves and ask
 * the fault hook, and only then touch the state; the methods for tests set up or read that state
 * directly. LAN options live in m_lan and are copied into the registry whenever they change, while
 * named connections live in m_ras. One mutex guards everything, and helpers ending in Locked
 * expect it to be held already.
 */
#include "tests/support/emulated_windows_proxy_host.h"

#include "app/system_net/system_net_errors.h"
#include "app/system_net/windows_proxy/registry_value.h"

#include <QMutexLocker>
#include <QtEndian>

namespace {

constexpr quint32 kErrorInvalidParameter = 87;

// Builds a 16-byte little-endian header with the counter at offset 4, the flags at 8 and the
// server length at 12, then the server text and 12 zero bytes. For "a:80" that is 16 + 4 + 12 = 32
// bytes. The length is taken after the Latin-1 conversion so that it matches the bytes that
// follow.
QByteArray blobFor(quint32 counter, quint32 flags, const QString& server)
{
    const QByteArray text = server.toLatin1();
    QByteArray blob(16, '\0');
    qToLittleEndian<quint32>(0x46, blob.data());
    qToLittleEndian<quint32>(counter, blob.data() + 4);
    qToLittleEndian<quint32>(flags, blob.data() + 8);
    qToLittleEndian<quint32>(static_cast<quint32>(text.size()), blob.data() + 12);
    blob += text;
    blob += QByteArray(12, '\0');
    return blob;
}

} // namespace

// Both keys exist from the start but hold no values, so opening them works while querying a value
// reports it as not found. Keys are stored under normal(subkey), and every lookup has to use the
// same form.
EmulatedWindowsProxyHost::EmulatedWindowsProxyHost()
{
    m_keys.insert(normal(internetSettingsSubkey()), {});
    m_keys.insert(normal(QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections")), {});
}

QString EmulatedWindowsProxyHost::internetSettingsSubkey()
{
    return QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
}

// A missing library is reported by an exception rather than an error code, which keeps it distinct
// from a call that ran and failed. Callers check this before faultLocked, so such a call does not
// reach the log.
void EmulatedWindowsProxyHost::checkBound(Library library) const
{
    if (m_unbound.contains(library))
        throw NativeBindingError(QStringLiteral("emulated library not loadable"));
}

// The call is logged before the hook is asked, so calls() also holds the ones that were made to
// fail. Any number from the hook ends the call, even 0; registry and RAS calls return it, WinInet
// calls store it as the last error and return false. The hook runs while the mutex is held.
std::optional<long> EmulatedWindowsProxyHost::faultLocked(Call call, const QString& target)
{
    m_calls << CallInfo { call, target };
    if (!m_faults)
        return std::nullopt;
    return m_faults(CallInfo { call, target });
}

// The root and the access mask are ignored. A handle is a running number mapped to the normalised
// subkey, so opening the same key twice gives two handles that must each be closed.
long EmulatedWindowsProxyHost::regOpenKey(RegistryRoot, const QString& subkey, quint32, RegistryKeyHandle* key)
{
    QMutexLocker lock(&m_mutex);
    checkBound(Library::advapi32);
    if (const auto fault = faultLocked(Call::regOpen, subkey))
        return *fault;
    if (!m_keys.contains(normal(subkey)))
        return Win32::kFileNotFound;
    *key = m_nextHandle++;
    m_open.insert(*key, normal(subkey));
    return Win32::kSuccess;
}

// Follows the two-step Windows protocol: a null buffer asks for type and size, a second call
// fetches the data. The two steps are logged as different calls, so a fault can hit either one
// alone.
long EmulatedWindowsProxyHost::regQueryValue(RegistryKeyHandle key, const QString& name, quint32* type, QByteArray* buffer, quint32* size)
{
    QMutexLocker lock(&m_mutex);
    checkBound(Library::advapi32);
    if (const auto fault = faultLocked(buffer ? Call::regQueryFetch : Call::regQueryProbe, name))
        return *fault;
    const auto open = m_open.constFind(key);
    if (open == m_open.cend())
        return 6; // ERROR_INVALID_HANDLE
    std::optional<StoredValue> value;
    // The hook is told whether this is the probe or the fetch, so a test can let the value change
    // or grow between the two. It is asked only for the Internet Settings key, and no answer means
    // the stored value is used.
    if (m_readHook && *open == normal(internetSettingsSubkey()))
        value = m_readHook(name, buffer == nullptr);
    if (!value) {
        const auto& values = m_keys[*open];
        const auto found = values.constFind(normal(name));
        if (found != values.cend())
            value = *found;
    }
    // kAbsentType lets the read hook hide a value that is stored, which an empty answer could not
    // do.
    if (!value || value->type == kAbsentType)
        return Win32::kFileNotFound;
    *type = value->type;
    const quint32 needed = static_cast<quint32>(value->data.size());
    if (!buffer) {
        *size = needed;
        return Win32::kSuccess;
    }
    // For 10 bytes of data and a size of 4 the caller gets kMoreData, a size of 10 and an
    // untouched buffer; it can then retry with enough room.
    if (*size < needed) {
        *size = needed;
        return Win32::kMoreData;
    }
    *buffer = value->data;
    *size = needed;
    return Win32::kSuccess;
}

// The map key is the normalised name, while the StoredValue keeps the spelling given, so listings
// show the name as last written. A missing subkey is created by the write.
void EmulatedWindowsProxyHost::setValueLocked(const QString& subkey, const QString& name, quint32 type, const QByteArray& data)
{
    m_keys[normal(subkey)].insert(normal(name), StoredValue { name, type, data });
}

long EmulatedWindowsProxyHost::regSetValue(RegistryKeyHandle key, const QString& name, quint32 type, const QByteArray& data)
{
    QMutexLocker lock(&m_mutex);
    checkBound(Library::advapi32);
    if (const auto fault = faultLocked(Call::regSet, name))
        return *fault;
    const auto open = m_open.constFind(key);
    if (open == m_open.cend())
        return 6;
    // A direct registry write does not reach m_lan: values flow from the LAN options into the
    // registry, not back.
    m_keys[*open].insert(normal(name), StoredValue { name, type, data });
    return Win32::kSuccess;
}

long EmulatedWindowsProxyHost::regDeleteValue(RegistryKeyHandle key, const QString& name)
{
    QMutexLocker lock(&m_mutex);
    checkBound(Library::advapi32);
    if (const auto fault = faultLocked(Call::regDelete, name))
        return *fault;
    const auto open = m_open.constFind(key);
    if (open == m_open.cend())
        return 6;
    // remove() returns how many entries went, so deleting an absent value reports file-not-found.
    return m_keys[*open].remove(normal(name)) > 0 ? Win32::kSuccess : Win32::kFileNotFound;
}

// Closing skips the library check, the log and the fault hook, so handles can still be released
// while advapi32 is unbound. Closing a handle twice gives the invalid-handle code.
long EmulatedWindowsProxyHost::regCloseKey(RegistryKeyHandle key)
{
    QMutexLocker lock(&m_mutex);
    return m_open.remove(key) > 0 ? Win32::kSuccess : 6;
}

bool EmulatedWindowsProxyHost::internetQueryPerConnectionOptions(
    const std::optional<QString>& connection, QList<PerConnectionOption>& options)
{
    QMutexLocker lock(&m_mutex);
    checkBound(Library::wininet);
    if (const auto fault = faultLocked(Call::inetQuery, connection.value_or(QString()))) {
        m_lastError = static_cast<quint32>(*fault);
        return false;
    }
    // No connection name means the LAN settings; an unknown name fails with invalid parameter.
    const Options* source = &m_lan;
    if (connection) {
        const auto found = m_ras.constFind(*connection);
        if (found == m_ras.cend()) {
            m_lastError = kErrorInvalidParameter;
            return false;
        }
        source = &*found;
    }
    // This is checked before any answer is written, so a caller whose UI-flags request is refused
    // has its option list unchanged and can retry with kPerConnFlags.
    for (const auto& option : options) {
        if (option.option == Win32::kPerConnFlagsUi && !m_flagsUi) {
            m_lastError = kErrorInvalidParameter;
            return false;
        }
    }
    // Empty texts come back as NULL pointers, as WinInet gives them.
    const auto textOf = [](const QString& text) { return text.isEmpty() ? std::nullopt : std::optional<QString>(text); };
    for (auto& option : options) {
        switch (option.option) {
        case Win32::kPerConnFlags:
        case Win32::kPerConnFlagsUi:
            option.number = source->flags;
            break;
        case Win32::kPerConnProxyServer:
            option.text = textOf(source->server);
            break;
        case Win32::kPerConnProxyBypass:
            option.text = textOf(source->bypass);
            break;
        case Win32::kPerConnAutoConfigUrl:
            option.text = textOf(source->autoUrl);
            break;
        default:
            m_lastError = kErrorInvalidParameter;
            return false;
        }
    }
    return true;
}

bool EmulatedWindowsProxyHost::internetSetPerConnectionOptions(
    const std::optional<QString>& connection, const QList<PerConnectionOption>& options)
{
    QMutexLocker lock(&m_mutex);
    checkBound(Library::wininet);
    if (const auto fault = faultLocked(Call::inetSet, connection.value_or(QString()))) {
        m_lastError = static_cast<quint32>(*fault);
        return false;
    }
    Options* target = &m_lan;
    if (connection) {
        auto found = m_ras.find(*connection);
        if (found == m_ras.end()) {
            m_lastError = kErrorInvalidParameter;
            return false;
        }
        target = &*found;
    }
    // Changes are made on a copy and stored only after every option was accepted, so an unknown
    // option in the middle of the list leaves the settings as they were. Options not listed keep
    // their values.
    Options updated = *target;
    for (const auto& option : options) {
        switch (option.option) {
        case Win32::kPerConnFlags:
        case Win32::kPerConnFlagsUi:
            updated.flags = option.number;
            break;
        case Win32::kPerConnProxyServer:
            updated.server = option.text.value_or(QString());
            break;
        case Win32::kPerConnProxyBypass:
            updated.bypass = option.text.value_or(QString());
            break;
        case Win32::kPerConnAutoConfigUrl:
            updated.autoUrl = option.text.value_or(QString());
            break;
        default:
            m_lastError = kErrorInvalidParameter;
            return false;
        }
    }
    *target = updated;
    // Only the LAN settings have registry values here; a named connection changes m_ras alone.
    if (!connection)
        mirrorLanLocked(updated);
    return true;
}

// Writes the registry values that belong to the LAN options. Server and bypass are written even
// when empty, but AutoConfigURL exists only while its flag is set and is removed otherwise. With
// kProxy set and kAutoDetect clear, ProxyEnable becomes 1 and AutoDetect 0.
void EmulatedWindowsProxyHost::mirrorLanLocked(const Options& options)
{
    const QString key = internetSettingsSubkey();
    setValueLocked(key, QStringLiteral("ProxyEnable"), RegistryValue::kDword,
        RegistryValue::encodeDword((options.flags & WindowsProxySettings::kProxy) ? 1 : 0));
    setValueLocked(key, QStringLiteral("ProxyServer"), RegistryValue::kString, RegistryValue::encodeString(options.server));
    setValueLocked(key, QStringLiteral("ProxyOverride"), RegistryValue::kString, RegistryValue::encodeString(options.bypass));
    if (options.flags & WindowsProxySettings::kAutoProxyUrl)
        setValueLocked(key, QStringLiteral("AutoConfigURL"), RegistryValue::kString, RegistryValue::encodeString(options.autoUrl));
    else
        m_keys[normal(key)].remove(normal(QStringLiteral("AutoConfigURL")));
    setValueLocked(key, QStringLiteral("AutoDetect"), RegistryValue::kDword,
        RegistryValue::encodeDword((options.flags & WindowsProxySettings::kAutoDetect) ? 1 : 0));
    // The counter goes up with each mirror, so the blob differs even when the same settings are
    // written again.
    setValueLocked(key + QStringLiteral("\\Connections"), QStringLiteral("DefaultConnectionSettings"), RegistryValue::kBinary,
        blobFor(++m_blobCounter, options.flags, options.server));
}

bool EmulatedWindowsProxyHost::internetSetOption(quint32 option)
{
    QMutexLocker lock(&m_mutex);
    checkBound(Library::wininet);
    if (const auto fault = faultLocked(Call::inetOption, QString::number(option))) {
        m_lastError = static_cast<quint32>(*fault);
        return false;
    }
    // Only notifications that got past the fault hook are counted.
    ++m_notifications[option];
    return true;
}

// Successful calls do not reset this value, so it means something only right after a WinInet call
// that returned false.
quint32 EmulatedWindowsProxyHost::lastError()
{
    QMutexLocker lock(&m_mutex);
    checkBound(Library::kernel32);
    return m_lastError;
}

// An emulated clock that sendSettingChange moves on, so timeouts can be tested without real
// waiting.
quint64 EmulatedWindowsProxyHost::tickCountMs()
{
    QMutexLocker lock(&m_mutex);
    checkBound(Library::kernel32);
    return m_tick;
}

QList<WindowHandle> EmulatedWindowsProxyHost::enumTopLevelWindows()
{
    QMutexLocker lock(&m_mutex);
    checkBound(Library::user32);
    QList<WindowHandle> handles;
    // A handle is 0x1000 plus the window's index; sendSettingChange subtracts the same base to
    // find the window again, so the two must stay in step.
    for (qsizetype i = 0; i < m_windowHangs.size(); ++i)
        handles << static_cast<WindowHandle>(0x1000 + i);
    return handles;
}

void EmulatedWindowsProxyHost::sendSettingChange(WindowHandle window, const QString&, quint32, quint32 timeoutMs)
{
    QMutexLocker lock(&m_mutex);
    checkBound(Library::user32);
    ++m_broadcasts;
    const qsizetype index = static_cast<qsizetype>(window) - 0x1000;
    const quint32 hang = (index >= 0 && index < m_windowHangs.size()) ? m_windowHangs.at(index) : 0;
    // A send costs the window's hang time, capped by the timeout: a 5000 ms hang with a 1000 ms
    // timeout adds 1000, a 30 ms hang adds 30. An unknown handle adds nothing but still counts as
    // a broadcast.
    m_tick += std::min(hang, timeoutMs);
}

quint32 EmulatedWindowsProxyHost::rasEnumEntries(QList<RasEntryNameRecord>* buffer, quint32* size, quint32* count)
{
    QMutexLocker lock(&m_mutex);
    checkBound(Library::rasapi32);
    // The index counts calls since the script was set, including those that a fault ends, and is
    // also the target text the fault hook sees.
    const int index = m_rasCalls++;
    if (const auto fault = faultLocked(Call::rasEnum, QString::number(index)))
        return static_cast<quint32>(*fault);
    // The script can take over single calls by index, for example to report a different size the
    // second time; when it returns nothing the normal enumeration runs.
    if (m_rasScript) {
        if (const auto scripted = m_rasScript(index, buffer, size, count))
            return *scripted;
    }
    const quint32 entries = static_cast<quint32>(m_rasOrder.size());
    const quint32 needed = entries * Win32::kRasEntryNameSize;
    if (entries == 0) {
        *count = 0;
        return 0;
    }
    // The caller learns both the byte size and the entry count, then calls again with room for
    // them. Two entries need twice kRasEntryNameSize.
    if (!buffer || *size < needed) {
        *size = needed;
        *count = entries;
        return Win32::kBufferTooSmall;
    }
    // As with the real RAS call, the first record must carry its structure size on input. The loop
    // below also relies on the list holding as many records as *size stands for.
    if (buffer->isEmpty() || buffer->at(0).size != Win32::kRasEntryNameSize)
        return 632; // ERROR_INVALID_SIZE
    for (quint32 i = 0; i < entries; ++i) {
        (*buffer)[i].size = Win32::kRasEntryNameSize;
        (*buffer)[i].name = m_rasOrder.at(i) + QChar(u'\0');
    }
    *count = entries;
    return 0;
}

void EmulatedWindowsProxyHost::setFaultHook(FaultHook hook)
{
    QMutexLocker lock(&m_mutex);
    m_faults = std::move(hook);
}

void EmulatedWindowsProxyHost::setUnbound(Library library, bool unbound)
{
    QMutexLocker lock(&m_mutex);
    if (unbound)
        m_unbound.insert(library);
    else
        m_unbound.remove(library);
}

void EmulatedWindowsProxyHost::setRasScript(RasScript script)
{
    QMutexLocker lock(&m_mutex);
    m_rasScript = std::move(script);
    // Counting starts again, so a new script sees index 0 on the next call.
    m_rasCalls = 0;
}

void EmulatedWindowsProxyHost::setReadHook(ReadHook hook)
{
    QMutexLocker lock(&m_mutex);
    m_readHook = std::move(hook);
}

void EmulatedWindowsProxyHost::setFlagsUiSupported(bool supported)
{
    QMutexLocker lock(&m_mutex);
    m_flagsUi = supported;
}

// Writes the value straight into the Internet Settings key, past the log, the hooks and the
// library check. m_lan stays as it is, so a test can make registry and WinInet disagree.
void EmulatedWindowsProxyHost::setRegistryString(const QString& name, const QString& text, quint32 type)
{
    QMutexLocker lock(&m_mutex);
    setValueLocked(internetSettingsSubkey(), name, type, RegistryValue::encodeString(text));
}

void EmulatedWindowsProxyHost::setRegistryDword(const QString& name, quint32 value)
{
    QMutexLocker lock(&m_mutex);
    setValueLocked(internetSettingsSubkey(), name, RegistryValue::kDword, RegistryValue::encodeDword(value));
}

void EmulatedWindowsProxyHost::setRegistryBinary(const QString& subkey, const QString& name, const QByteArray& data)
{
    QMutexLocker lock(&m_mutex);
    setValueLocked(subkey, name, RegistryValue::kBinary, data);
}

void EmulatedWindowsProxyHost::removeRegistryValue(const QString& name, const QString& subkey)
{
    QMutexLocker lock(&m_mutex);
    m_keys[normal(subkey.isEmpty() ? internetSettingsSubkey() : subkey)].remove(normal(name));
}

// Handles already open on the key stay open and still count in openKeys().
void EmulatedWindowsProxyHost::removeKey(const QString& subkey)
{
    QMutexLocker lock(&m_mutex);
    m_keys.remove(normal(subkey));
}

void EmulatedWindowsProxyHost::createKey(const QString& subkey)
{
    QMutexLocker lock(&m_mutex);
    // The bare lookup inserts an empty key when there is none and keeps the values of one that
    // exists.
    m_keys[normal(subkey)];
}

bool EmulatedWindowsProxyHost::keyExists(const QString& subkey) const
{
    QMutexLocker lock(&m_mutex);
    return m_keys.contains(normal(subkey));
}

// An empty subkey means Internet Settings. The result is a copy, so it stays valid after the lock
// is released and later writes do not change it.
std::optional<EmulatedWindowsProxyHost::StoredValue> EmulatedWindowsProxyHost::registryValue(
    const QString& name, const QString& subkey) const
{
    QMutexLocker lock(&m_mutex);
    const auto key = m_keys.constFind(normal(subkey.isEmpty() ? internetSettingsSubkey() : subkey));
    if (key == m_keys.cend())
        return std::nullopt;
    const auto value = key->constFind(normal(name));
    if (value == key->cend())
        return std::nullopt;
    return *value;
}

// A missing key and an empty one both give an empty list; keyExists() tells them apart.
QList<EmulatedWindowsProxyHost::StoredValue> EmulatedWindowsProxyHost::registryValues(const QString& subkey) const
{
    QMutexLocker lock(&m_mutex);
    return m_keys.value(normal(subkey.isEmpty() ? internetSettingsSubkey() : subkey)).values();
}

// registryValue takes the lock, so none is taken here. A DWORD is given as decimal text, so 1
// becomes type "REG_DWORD" with data "1"; types other than DWORD and expandable string are
// labelled REG_SZ.
Json EmulatedWindowsProxyHost::registryEntry(const QString& name) const
{
    const auto value = registryValue(name);
    if (!value)
        return Json { { "exists", false } };
    const RegistryValue raw { value->type, value->data };
    if (value->type == RegistryValue::kDword)
        return Json { { "exists", true }, { "type", "REG_DWORD" }, { "data", std::to_string(raw.number().value_or(0)) } };
    return Json { { "exists", true }, { "type", value->type == RegistryValue::kExpandString ? "REG_EXPAND_SZ" : "REG_SZ" },
        { "data", raw.text().value_or(QString()).toStdString() } };
}

// Sets the starting state, registry values included, without logging a call or counting a
// notification.
void EmulatedWindowsProxyHost::setLan(const WindowsProxySettings& settings)
{
    QMutexLocker lock(&m_mutex);
    m_lan = Options { settings.flags, settings.server, settings.bypass, settings.autoUrl };
    mirrorLanLocked(m_lan);
}

WindowsProxySettings EmulatedWindowsProxyHost::lan() const
{
    QMutexLocker lock(&m_mutex);
    WindowsProxySettings settings;
    settings.flags = m_lan.flags;
    settings.server = m_lan.server;
    settings.bypass = m_lan.bypass;
    settings.autoUrl = m_lan.autoUrl;
    return settings;
}

void EmulatedWindowsProxyHost::addRasEntry(const QString& name, WindowsProxySettings settings)
{
    QMutexLocker lock(&m_mutex);
    // Adding a name again replaces its settings but keeps its place in the enumeration order.
    if (!m_rasOrder.contains(name))
        m_rasOrder << name;
    m_ras.insert(name, Options { settings.flags, settings.server, settings.bypass, settings.autoUrl });
}

void EmulatedWindowsProxyHost::removeRasEntry(const QString& name)
{
    QMutexLocker lock(&m_mutex);
    m_rasOrder.removeAll(name);
    m_ras.remove(name);
}

// Does not touch m_rasOrder, so a name new to the host can be used through WinInet but is not
// listed by rasEnumEntries.
void EmulatedWindowsProxyHost::setRasConnection(const QString& name, const WindowsProxySettings& settings)
{
    QMutexLocker lock(&m_mutex);
    m_ras.insert(name, Options { settings.flags, settings.server, settings.bypass, settings.autoUrl });
}

std::optional<WindowsProxySettings> EmulatedWindowsProxyHost::rasConnection(const QString& name) const
{
    QMutexLocker lock(&m_mutex);
    const auto found = m_ras.constFind(name);
    if (found == m_ras.cend())
        return std::nullopt;
    WindowsProxySettings settings;
    settings.connection = name;
    settings.flags = found->flags;
    settings.server = found->server;
    settings.bypass = found->bypass;
    settings.autoUrl = found->autoUrl;
    return settings;
}

QStringList EmulatedWindowsProxyHost::rasEntries() const
{
    QMutexLocker lock(&m_mutex);
    return m_rasOrder;
}

// Each call adds to the windows already there, so responsive and hanging ones can be mixed in a
// chosen order.
void EmulatedWindowsProxyHost::addWindows(int count, quint32 hangMs)
{
    QMutexLocker lock(&m_mutex);
    for (int i = 0; i < count; ++i)
        m_windowHangs << hangMs;
}

int EmulatedWindowsProxyHost::notificationCount(quint32 option) const
{
    QMutexLocker lock(&m_mutex);
    return m_notifications.value(option);
}

int EmulatedWindowsProxyHost::broadcastMessages() const
{
    QMutexLocker lock(&m_mutex);
    return m_broadcasts;
}

QList<EmulatedWindowsProxyHost::CallInfo> EmulatedWindowsProxyHost::calls() const
{
    QMutexLocker lock(&m_mutex);
    return m_calls;
}

// Counted from the log, so calls that a fault ended are included and those stopped by an unbound
// library are not.
int EmulatedWindowsProxyHost::callCount(Call call) const
{
    QMutexLocker lock(&m_mutex);
    int count = 0;
    for (const auto& info : m_calls)
        count += info.call == call ? 1 : 0;
    return count;
}

// Comes back to zero once each opened key has been closed, which makes it a test for leaked
// handles.
int EmulatedWindowsProxyHost::openKeys() const
{
    QMutexLocker lock(&m_mutex);
    return static_cast<int>(m_open.size());
}

// Replaces all four options at once, where internetSetPerConnectionOptions changes just the listed
// ones. An unknown connection name changes no settings, but the settings-changed notification is
// counted in every case.
void EmulatedWindowsProxyHost::applyFromScript(
    const std::optional<QString>& connection, quint32 flags, const QString& server, const QString& bypass, const QString& autoUrl)
{
    QMutexLocker lock(&m_mutex);
    const Options options { flags, server, bypass, autoUrl };
    if (!connection) {
        m_lan = options;
        mirrorLanLocked(options);
    } else if (m_ras.contains(*connection)) {
        m_ras.insert(*connection, options);
    }
    ++m_notifications[Win32::kInternetOptionSettingsChanged];
}

// Shares its counter with internetSetOption, so notificationCount() does not tell a refresh by
// script from one by direct call.
void EmulatedWindowsProxyHost::noteScriptRefresh()
{
    QMutexLocker lock(&m_mutex);
    ++m_notifications[Win32::kInternetOptionRefresh];
}
