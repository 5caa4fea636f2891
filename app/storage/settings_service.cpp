/*
 * Holds the user's settings in members and in a preferences store that is obtained on first use.
 * load() opens the store, migrates a former key and fills the members; the cached getters then
 * answer without touching the store. A typical setter waits for the store, changes the member,
 * writes the key and calls notify(), which runs the listeners and then emits changed(). The
 * listener switches and ports have no member and are read from the store on each call. Theme and
 * last-used-node writes go through write chains, so that quick successive calls reach the store in
 * order.
 */
#include "app/storage/settings_service.h"
#include "app/log/log_text.h"

#include "app/log/secure_logger.h"
#include "app/runtime/spawn.h"
#include "app/storage/process_preferences.h"

#include <QDebug>

namespace {

const QString kSettingsServiceTag = QStringLiteral("[SettingsService] ");

// The application log (encrypted, only in a debug-log session); the console lines go to the
// console printer, which the running application switches off.
void settingsServiceLogLine(const QString& text)
{
    appLog(kSettingsServiceTag + text);
}
void settingsServiceConsoleLine(const QString& text)
{
    consolePrint(kSettingsServiceTag + text);
}
// Ends in the same log as settingsServiceLogLine(); nothing in the text marks a warning as such,
// so its wording has to make the failure clear.
void warnLine(const QString& text)
{
    appLog(kSettingsServiceTag + text);
}

// Keeps "nothing stored" apart from a stored false: none gives "null", which in the load line
// means that the default applies.
QString optionalText(const std::optional<bool>& value)
{
    return value ? boolText(*value) : QStringLiteral("null");
}
QString listText(const QStringList& list)
{
    return QLatin1Char('[') + list.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// make_exception_ptr copies the error with its static type E, so whoever waits on the future can
// catch exactly that type. Passing a reference to a base class here would cut the error down to
// the base.
template <typename T, typename E> Future<T> failedWith(const E& error)
{
    return Future<T>::failed(std::make_exception_ptr(error));
}

} // namespace

// Outside the anonymous namespace because the readTyped() template in the header calls it from
// whichever source file instantiates it.
void logSettingsReadFailure(const QString& key, const QString& error)
{
    settingsServiceLogLine(QStringLiteral("Failed to read \"%1\" (corrupted type?): %2").arg(key, error));
}

// Only keeps the source; no store is opened here. Until load() has run, the cached getters answer
// with the members' initial values and the defaults of SettingsKeys.
SettingsService::SettingsService(PreferencesSource source, QObject* parent)
    : QObject(parent)
    , m_source(std::move(source))
{
}

SettingsService::~SettingsService() = default;

SettingsService& SettingsService::instance()
{
    // Allocated once and never deleted, so code that runs during process exit can still use it.
    // The first call also decides which thread the QObject belongs to.
    static SettingsService* service = new SettingsService(ProcessPreferences::source());
    return *service;
}

// With the store at hand the future is ready at once; otherwise it follows requireStore().
Future<std::shared_ptr<PreferencesStore>> SettingsService::obtainStore()
{
    if (m_store)
        return Future<std::shared_ptr<PreferencesStore>>::ready(m_store);
    return toFuture(requireStore());
}

// Every path that dereferences m_store has to await this first. If the source throws, m_store
// stays empty and the next call asks the source again.
QCoro::Task<std::shared_ptr<PreferencesStore>> SettingsService::requireStore()
{
    if (!m_store) {
        auto store = co_await m_source();
        // Checked again because another caller may have finished during the wait. When a load and
        // a setter both find no store, both ask the source; the first to resume sets m_store, and
        // the second drops its own result and returns the first one, so all share a single handle.
        if (!m_store)
            m_store = store;
    }
    // A copy on purpose: g++ 12 moves from a member named in co_return.
    std::shared_ptr<PreferencesStore> store = m_store;
    co_return store;
}

// Ids count up from 1 and are not reused after a removal, so an outdated id cannot remove a
// listener that was added later. An unknown id passed to removeListener() does nothing.
int SettingsService::addListener(std::function<void()> listener)
{
    const int id = m_nextListenerId++;
    m_listeners.append({ id, std::move(listener) });
    return id;
}

void SettingsService::removeListener(int id)
{
    m_listeners.removeIf([id](const Listener& l) { return l.id == id; });
}

void SettingsService::writeLog(const QString& text) const
{
    settingsServiceLogLine(text);
}

void SettingsService::writeWarning(const QString& text) const
{
    warnLine(text);
}

void SettingsService::notify()
{
    const auto listeners = m_listeners; // a listener may add or remove listeners
    // Runs over the copy: a listener removed during this round is still called once more, and one
    // added during it waits for the next change. What a listener captures must therefore outlive
    // the round.
    for (const Listener& listener : listeners)
        listener.fn();
    emit changed();
}

// A copy without order; the order in which ids were added exists only in m_favorites.
QSet<QString> SettingsService::favoriteNodes() const
{
    return QSet<QString>(m_favorites.begin(), m_favorites.end());
}

// ---- Store reads ----

std::optional<QString> SettingsService::readString(const QString& key) const
{
    return readTyped<QString>(key, [](const PreferencesStore& s, const QString& k) { return s.getString(k); });
}

// A stored empty text counts as absent and gives the default. Without a store readString() yields
// none, so the default also comes back before the store is obtained.
QString SettingsService::legacyStoragePassphrase() const
{
    const std::optional<QString> stored = readString(QString::fromLatin1(kPreferenceKey));
    return stored && !stored->isEmpty() ? *stored : QString::fromLatin1(kDefaultPassphrase);
}

std::optional<bool> SettingsService::readBoolValue(const QString& key) const
{
    return readTyped<bool>(key, [](const PreferencesStore& s, const QString& k) { return s.getBool(k); });
}

// Kept at 64 bits so that a range check sees the whole number: 4294988376 cut to 32 bits would
// look like the valid port 21080.
std::optional<qint64> SettingsService::readInt(const QString& key) const
{
    return readTyped<qint64>(key, [](const PreferencesStore& s, const QString& k) { return s.getInt(k); });
}

std::optional<QStringList> SettingsService::readStringList(const QString& key) const
{
    return readTyped<QStringList>(key, [](const PreferencesStore& s, const QString& k) { return s.getStringList(k); });
}

// The fallback replaces only an absent or wrongly typed value; a stored false stays false even
// when the fallback is true.
bool SettingsService::readBool(const QString& key, bool fallback) const
{
    return readBoolValue(key).value_or(fallback);
}

// Read from the store on every call, as are the SOCKS switch, the hard cutover flag and the ports;
// there is no member that a setter would have to keep in step.
bool SettingsService::lanProxyEnabled() const
{
    return readBool(SettingsKeys::lanProxyEnabled.key(), SettingsKeys::lanProxyEnabled.absent);
}

bool SettingsService::socksProxyEnabled() const
{
    return readBool(SettingsKeys::enableSocksProxy.key(), SettingsKeys::enableSocksProxy.absent);
}

bool SettingsService::hardCutoverOnSwitch() const
{
    return readBool(SettingsKeys::hardCutoverOnSwitch.key(), SettingsKeys::hardCutoverOnSwitch.absent);
}

// Returns the stored port only if it is in range and differs from the stored sibling. A stored 80
// is below 1024, so the SOCKS port becomes 21080. With 3000 stored under both keys, each side
// falls back to its own default, 21080 and 21081, and the two listeners get different ports again.
// The stored values are left as they are.
int SettingsService::readListenerPort(const QString& key, int fallback, bool isSocks) const
{
    const auto value = readInt(key);
    if (!value)
        return fallback;
    if (*value < SettingsKeys::minListenerPort || *value > SettingsKeys::maxListenerPort) {
        settingsServiceLogLine(QStringLiteral(
            "%1 stored value %2 out of [%3, %4] — falling back to default %5. Possible prefs tampering or interrupted migration.")
                                   .arg(key)
                                   .arg(*value)
                                   .arg(SettingsKeys::minListenerPort)
                                   .arg(SettingsKeys::maxListenerPort)
                                   .arg(fallback));
        return fallback;
    }
    // The sibling is read raw with readInt(). Going through readListenerPort() would make each key
    // check the other without end.
    const QString siblingKey = isSocks ? SettingsKeys::localHttpPort.key() : SettingsKeys::localSocksPort.key();
    const auto sibling = readInt(siblingKey);
    if (!sibling || *sibling != *value)
        return int(*value);
    settingsServiceLogLine(
        QStringLiteral("%1 (%2) collides with sibling %3 — prefs are inconsistent, falling back to default %4. User should re-set "
                       "ports via Settings → Local Proxy.")
            .arg(key)
            .arg(*value)
            .arg(siblingKey)
            .arg(fallback));
    return fallback;
}

int SettingsService::socksPort() const
{
    return readListenerPort(SettingsKeys::localSocksPort.key(), SettingsKeys::localSocksPort.absent, true);
}

int SettingsService::httpPort() const
{
    return readListenerPort(SettingsKeys::localHttpPort.key(), SettingsKeys::localHttpPort.absent, false);
}

std::optional<QString> SettingsService::readLegacyThemeColor(const QString& key) const
{
    return m_colors.readLegacyColor(key);
}

// ---- Load ----

Future<void> SettingsService::init()
{
    return load();
}

Future<void> SettingsService::load()
{
    return toFuture(loadTask());
}

// The store comes first, because without it every read yields none and the migration would
// dereference an empty pointer. The members are replaced one after another, and the wait for the
// colors can suspend in between, so other code may then see the new language and theme beside the
// old remaining values.
QCoro::Task<void> SettingsService::loadTask()
{
    co_await requireStore();
    co_await migrateFormerSocksKey();

    m_language = readString(SettingsKeys::language.key());
    m_theme = parseThemeMode(readString(SettingsKeys::theme.key()));
    co_await m_colors.load();
    m_autoConnect = readBoolValue(SettingsKeys::autoConnect.key());
    m_killSwitch = readBoolValue(SettingsKeys::killSwitch.key());
    m_notifications = readBoolValue(SettingsKeys::notifications.key());
    m_crashReport = readBoolValue(SettingsKeys::crashReport.key());
    m_allowIntranetDns = readBoolValue(SettingsKeys::allowIntranetDns.key());
    m_udpFailLoud = readBoolValue(SettingsKeys::udpFailLoud.key());
    // Rebuilt without duplicates, keeping the first position: a stored [a, b, a] becomes [a, b].
    // Clearing first lets a repeated load start afresh.
    m_favorites.clear();
    for (const QString& id : readStringList(SettingsKeys::favoriteNodes.key()).value_or(QStringList())) {
        if (!m_favorites.contains(id))
            m_favorites.append(id);
    }
    m_lastUsedNode = readString(SettingsKeys::lastUsedNode.key());
    m_customDnsServers = readStringList(SettingsKeys::customDnsServers.key());
    m_routeMode = readString(SettingsKeys::routeMode.key()).value_or(QString::fromLatin1(SettingsKeys::routeMode.absent));
    m_tunnelMode = parseTunnelMode(readString(SettingsKeys::tunnelMode.key()));
    m_history.load();

    // One arg() call fills all eight places in a single pass, so a stored text that itself
    // contains "%2" is not taken for a placeholder. The flags are shown as stored, the tunnel mode
    // with its default applied.
    settingsServiceLogLine(
        QStringLiteral("Loaded settings: language=%1, theme=%2, autoConnect=%3, killSwitch=%4, notifications=%5, crashReport=%6, "
                       "routeMode=%7, tunnelMode=%8")
            .arg(m_language.value_or(QStringLiteral("null")), appThemeModeText(m_theme), optionalText(m_autoConnect),
                optionalText(m_killSwitch), optionalText(m_notifications), optionalText(m_crashReport), m_routeMode,
                tunnelModeText(tunnelMode())));
}

// Needs m_store, which loadTask() obtains just before. The new key is written before the former
// one is removed, so a stop between the two steps loses nothing: the next load finds both keys,
// keeps the new one and only repeats the removal. With a former false and no new key, false is
// stored under the new key.
QCoro::Task<void> SettingsService::migrateFormerSocksKey()
{
    const QString former = SettingsKeys::formerLocalProxyEnabled.key();
    const QString current = SettingsKeys::enableSocksProxy.key();
    if (!m_store->contains(former))
        co_return;
    // A new key of the wrong type counts as absent: the former choice replaces it.
    if (!readBoolValue(current)) {
        // A former value of the wrong type becomes true, the same as the default of the new key.
        const bool value = readBoolValue(former).value_or(true);
        const bool persisted = co_await m_store->setBool(current, value);
        settingsServiceLogLine(
            QStringLiteral("migrated localProxyEnabled=%1 → enableSocksProxy=%1 (2026-05-11 redesign)").arg(boolText(value)));
        if (!persisted) {
            // Removing the former key now would lose the choice on disk; try again next start.
            warnLine(QStringLiteral("Could not persist %1; keeping %2 for the next start").arg(current, former));
            co_return;
        }
    }
    if (!co_await m_store->remove(former))
        warnLine(QStringLiteral("Could not persist the removal of ") + former);
}

// ---- Writes ----

QCoro::Task<bool> SettingsService::persist(const QString& key, const PreferenceValue& value)
{
    // The caller must have awaited requireStore(). A refused write is only logged and reported as
    // false; the member the caller has set is not rolled back.
    const bool persisted = co_await m_store->set(key, value);
    if (!persisted)
        warnLine(QStringLiteral("Could not persist %1; the change holds for this session only").arg(key));
    co_return persisted;
}

// Like persist(), needs the store to be there already and leaves undoing a failed removal to the
// caller.
QCoro::Task<bool> SettingsService::persistRemoval(const QString& key)
{
    const bool persisted = co_await m_store->remove(key);
    if (!persisted)
        warnLine(QStringLiteral("Could not persist the removal of %1; the change holds for this session only").arg(key));
    co_return persisted;
}

Future<bool> SettingsService::setLanguage(const QString& language)
{
    // The lambda captures nothing and takes everything as parameters: these are copied into the
    // coroutine's frame, whereas captures would vanish with the temporary lambda while the
    // coroutine is still waiting. The other setters written this way follow the same rule.
    return toFuture([](SettingsService* self, QString value) -> QCoro::Task<bool> {
        co_await self->requireStore();
        // The store's copy changes as the write starts; the screens follow at once (the shell
        // mirrors for Arabic) rather than when the file has been written.
        const bool automatic = value == QLatin1String("auto");
        // "auto" is never stored as text: it becomes none in memory and an absent key on disk,
        // which is also what a first start finds.
        if (automatic)
            self->m_language.reset();
        else
            self->m_language = value;
        QCoro::Task<bool> writing
            = automatic ? self->persistRemoval(SettingsKeys::language.key()) : self->persist(SettingsKeys::language.key(), value);
        self->notify();
        const bool persisted = co_await std::move(writing);
        settingsServiceConsoleLine(
            automatic ? QStringLiteral("Language set to: auto (follow system)") : QStringLiteral("Language set to: ") + value);
        co_return persisted;
    }(this, language));
}

// The member changes and the listeners run before the call returns, so themeMode() is right at
// once and only the write is left to the future. Choosing the mode already in force resolves to
// true without a write or a notification.
Future<bool> SettingsService::setThemeMode(AppThemeMode mode)
{
    if (mode == m_theme)
        return Future<bool>::ready(true);
    m_theme = mode;
    settingsServiceConsoleLine(QStringLiteral("Theme set to: ") + appThemeModeText(mode));
    notify();
    // Queued so that after dark, light, dark in quick succession the last write is the last
    // choice. The chain is separate from the last-used-node one, so neither waits for the other.
    return m_themeWriteChain.run<bool>([this, mode] { return writeTheme(mode); });
}

// An exception from the store or the write ends as a logged false, the same result as a refused
// write. The theme stays changed for the session in both cases.
QCoro::Task<bool> SettingsService::writeTheme(AppThemeMode mode)
{
    std::exception_ptr error;
    try {
        co_await requireStore();
        if (co_await m_store->setString(SettingsKeys::theme.key(), storedThemeText(mode)))
            co_return true;
        warnLine(QStringLiteral("Theme changed for this session but could not be persisted: ") + appThemeModeText(mode));
        co_return false;
    } catch (...) {
        error = std::current_exception();
    }
    warnLine(QStringLiteral("Failed to persist theme %1: %2").arg(appThemeModeText(mode), describeException(error)));
    co_return false;
}

// Shared by the flags that have a member; field says which one. The order is store, member, write,
// notify: if the store cannot be obtained the exception leaves the member untouched, and listeners
// that re-read find the new value. key and consoleName are taken by value because callers pass
// temporaries that would be gone after the first suspension. An equal value is written and
// notified again.
QCoro::Task<bool> SettingsService::setBoolSetting(std::optional<bool> SettingsService::*field, QString key, bool value, QString consoleName)
{
    co_await requireStore();
    this->*field = value;
    const bool persisted = co_await persist(key, value);
    if (!consoleName.isEmpty())
        settingsServiceConsoleLine(QStringLiteral("%1 set to: %2").arg(consoleName, boolText(value)));
    notify();
    co_return persisted;
}

Future<bool> SettingsService::setAutoConnect(bool value)
{
    return toFuture(setBoolSetting(&SettingsService::m_autoConnect, SettingsKeys::autoConnect.key(), value, QStringLiteral("AutoConnect")));
}

Future<bool> SettingsService::setKillSwitch(bool value)
{
    return toFuture(setBoolSetting(&SettingsService::m_killSwitch, SettingsKeys::killSwitch.key(), value, QStringLiteral("KillSwitch")));
}

Future<bool> SettingsService::setNotifications(bool value)
{
    return toFuture(
        setBoolSetting(&SettingsService::m_notifications, SettingsKeys::notifications.key(), value, QStringLiteral("Notifications")));
}

Future<bool> SettingsService::setAllowIntranetDns(bool value)
{
    return toFuture(setBoolSetting(
        &SettingsService::m_allowIntranetDns, SettingsKeys::allowIntranetDns.key(), value, QStringLiteral("AllowIntranetDns")));
}

Future<bool> SettingsService::setUdpFailLoud(bool value)
{
    return toFuture(setBoolSetting(&SettingsService::m_udpFailLoud, SettingsKeys::udpFailLoud.key(), value, QString()));
}

Future<bool> SettingsService::setRouteMode(const QString& mode)
{
    return toFuture([](SettingsService* self, QString value) -> QCoro::Task<bool> {
        co_await self->requireStore();
        // The text is not checked against a list of modes; isGlobalRoute() is true for exactly
        // "global" and false for anything else.
        if (value == self->m_routeMode)
            co_return true;
        self->m_routeMode = value;
        const bool persisted = co_await self->persist(SettingsKeys::routeMode.key(), value);
        settingsServiceLogLine(QStringLiteral("RouteMode set to: ") + value);
        self->notify();
        co_return persisted;
    }(this, mode));
}

Future<bool> SettingsService::setTunnelMode(TunnelMode mode)
{
    return toFuture([](SettingsService* self, TunnelMode value) -> QCoro::Task<bool> {
        co_await self->requireStore();
        // Compared with the default applied: when nothing is stored, choosing systemProxy counts
        // as unchanged and the key stays absent.
        if (value == self->tunnelMode())
            co_return true;
        self->m_tunnelMode = value;
        const QString stored = storedTunnelModeText(value);
        const bool persisted = co_await self->persist(SettingsKeys::tunnelMode.key(), stored);
        settingsServiceLogLine(QStringLiteral("TunnelMode set to: ") + stored);
        self->notify();
        co_return persisted;
    }(this, mode));
}

Future<bool> SettingsService::setLanProxyEnabled(bool value)
{
    return setListenerFlag(SettingsKeys::lanProxyEnabled.key(), value,
        QStringLiteral("LAN proxy exposure %1 (takes effect on next reconnect)")
            .arg(value ? QStringLiteral("ENABLED") : QStringLiteral("disabled")));
}

Future<bool> SettingsService::setSocksProxyEnabled(bool value)
{
    return setListenerFlag(SettingsKeys::enableSocksProxy.key(), value,
        QStringLiteral("SOCKS proxy listener %1 (takes effect on next reconnect)")
            .arg(value ? QStringLiteral("ENABLED") : QStringLiteral("disabled")));
}

// Unlike setBoolSetting() there is no member to change: lanProxyEnabled() and socksProxyEnabled()
// read the store, so persist() alone carries the new value.
Future<bool> SettingsService::setListenerFlag(const QString& key, bool value, const QString& line)
{
    return toFuture([](SettingsService* self, QString key, bool enabled, QString line) -> QCoro::Task<bool> {
        co_await self->requireStore();
        const bool persisted = co_await self->persist(key, enabled);
        settingsServiceLogLine(line);
        self->notify();
        co_return persisted;
    }(this, key, value, line));
}

// All checks run before the coroutine starts, so a bad pair fails without even obtaining the
// store. The bounds are inclusive: 1024 and 65535 pass, 1023 does not. Equal ports are refused
// because readListenerPort() would replace both with the defaults.
Future<bool> SettingsService::setLocalProxyPorts(int socksPort, int httpPort)
{
    const int lo = SettingsKeys::minListenerPort;
    const int hi = SettingsKeys::maxListenerPort;
    if (socksPort < lo || socksPort > hi)
        return failedWith<bool>(ArgumentError(
            QStringLiteral("socksPort"), QStringLiteral("socksPort out of range: %1 (must be %2-%3)").arg(socksPort).arg(lo).arg(hi)));
    if (httpPort < lo || httpPort > hi)
        return failedWith<bool>(ArgumentError(
            QStringLiteral("httpPort"), QStringLiteral("httpPort out of range: %1 (must be %2-%3)").arg(httpPort).arg(lo).arg(hi)));
    if (socksPort == httpPort)
        return failedWith<bool>(
            ArgumentError(QStringLiteral("httpPort"), QStringLiteral("socksPort and httpPort must differ (both are %1)").arg(socksPort)));
    return toFuture([](SettingsService* self, int socks, int http) -> QCoro::Task<bool> {
        co_await self->requireStore();
        const bool socksPersisted = co_await self->persist(SettingsKeys::localSocksPort.key(), qint64(socks));
        // Attempted even when the first write failed; the result is true only if both were
        // persisted. Listeners hear of the change after both writes, since in between the pair can
        // be inconsistent: going from 3000/3001 to 3001/3000 passes through 3001 for both.
        const bool httpPersisted = co_await self->persist(SettingsKeys::localHttpPort.key(), qint64(http));
        settingsServiceLogLine(
            QStringLiteral("Local proxy ports overridden: SOCKS=%1, HTTP=%2 (takes effect on next reconnect)").arg(socks).arg(http));
        self->notify();
        co_return socksPersisted&& httpPersisted;
    }(this, socksPort, httpPort));
}

// Removes the keys instead of storing the defaults, so socksPort() and httpPort() return whatever
// SettingsKeys names, now 21080 and 21081.
Future<bool> SettingsService::resetLocalProxyPorts()
{
    return toFuture([](SettingsService* self) -> QCoro::Task<bool> {
        co_await self->requireStore();
        const bool socksPersisted = co_await self->persistRemoval(SettingsKeys::localSocksPort.key());
        const bool httpPersisted = co_await self->persistRemoval(SettingsKeys::localHttpPort.key());
        settingsServiceLogLine(QStringLiteral("Local proxy ports reset to defaults"));
        self->notify();
        co_return socksPersisted&& httpPersisted;
    }(this));
}

// Entries are trimmed and blank ones dropped before anything is stored: [" a ", "", "b"] becomes
// ["a", "b"]. Order and repeated entries are kept, and the entries are not checked for being
// addresses.
Future<bool> SettingsService::setCustomDnsServers(const QStringList& servers)
{
    QStringList cleaned;
    for (const QString& server : servers) {
        const QString trimmed = server.trimmed();
        if (!trimmed.isEmpty())
            cleaned.append(trimmed);
    }
    return toFuture([](SettingsService* self, QStringList list) -> QCoro::Task<bool> {
        co_await self->requireStore();
        self->m_customDnsServers = list;
        bool persisted;
        // An empty list is expressed by an absent key, so a later load gives none, which
        // customDnsServers() turns into the same empty list.
        if (list.isEmpty())
            persisted = co_await self->persistRemoval(SettingsKeys::customDnsServers.key());
        else
            persisted = co_await self->persist(SettingsKeys::customDnsServers.key(), list);
        settingsServiceConsoleLine(QStringLiteral("CustomDnsServers set to: ") + listText(list));
        self->notify();
        co_return persisted;
    }(this, cleaned));
}

// Needs a finished load(), because the whole list is written from memory over the stored one. A
// node added again goes to the end: toggling a twice turns [a, b] into [b] and then [b, a].
Future<bool> SettingsService::toggleFavoriteNode(const QString& id)
{
    return toFuture([](SettingsService* self, QString node) -> QCoro::Task<bool> {
        co_await self->requireStore();
        if (self->m_favorites.contains(node))
            self->m_favorites.removeAll(node);
        else
            self->m_favorites.append(node);
        const bool persisted = co_await self->persist(SettingsKeys::favoriteNodes.key(), self->m_favorites);
        self->notify();
        co_return persisted;
    }(this, id));
}

// ---- Connection history ----

Future<bool> SettingsService::addConnectionHistory(const ConnectionHistoryEntry& entry)
{
    return m_history.add(entry);
}

Future<bool> SettingsService::removeConnectionHistoryAt(int index)
{
    return m_history.removeAt(index);
}

Future<bool> SettingsService::clearConnectionHistory()
{
    return m_history.clear();
}

Future<bool> SettingsService::saveConnectionHistory()
{
    return m_history.save();
}

// ---- Last-used node ----

Future<bool> SettingsService::setLastUsedNode(const QString& nodeName)
{
    // The name is copied into the queued action, which may start long after this call has
    // returned. The service is captured as a bare pointer and must outlive whatever is still
    // queued.
    return m_lastUsedWriteChain.run<bool>([this, nodeName] { return writeLastUsedNode(nodeName); });
}

// Writes, reads back and rolls back on failure, where the other setters would keep the change for
// the session. The chain keeps a second write from slipping in between these steps, which would
// make the remembered previous value wrong.
QCoro::Task<bool> SettingsService::writeLastUsedNode(QString nodeName)
{
    const QString name = nodeName.trimmed();
    if (name.isEmpty())
        co_return false;
    co_await requireStore();
    const QString key = SettingsKeys::lastUsedNode.key();
    // The stored value and the member are remembered separately because they can differ, for
    // instance before the first load, when the member is none although a name is stored.
    const auto previousStored = readString(key);
    const auto previousField = m_lastUsedNode;
    const bool persisted = co_await m_store->setString(key, name);
    // Both conditions are needed: the store must report success and also return the same name. The
    // member changes only after that, so lastUsedNode() does not show a new name that is still
    // unconfirmed.
    if (persisted && readString(key) == name) {
        m_lastUsedNode = name;
        co_return true;
    }
    warnLine(QStringLiteral("Last-used node was not persisted; restoring the previous value"));
    bool restored;
    // Having had no readable text before is restored by removing the key, not by storing an empty
    // one.
    if (previousStored)
        restored = co_await m_store->setString(key, *previousStored);
    else
        restored = co_await m_store->remove(key);
    if (!restored)
        warnLine(QStringLiteral("Could not persist the restored last-used node"));
    // This function has not changed the member on this path, but a load() running during the waits
    // may have picked up the name that is being rolled back.
    m_lastUsedNode = previousField;
    co_return false;
}

// ---- Personal theme colors ----

Future<void> SettingsService::setPersonalThemeColors(std::optional<QString> primaryColor, std::optional<QString> lightBackgroundColor,
    std::optional<QString> lightNavigationColor, std::optional<QString> darkBackgroundColor, std::optional<QString> darkNavigationColor)
{
    // The values are matched by position and all have the same type, so two swapped colors would
    // still compile. Keep this order in step with the type that m_colors.set() takes.
    return m_colors.set({ std::move(primaryColor), std::move(lightBackgroundColor), std::move(lightNavigationColor),
        std::move(darkBackgroundColor), std::move(darkNavigationColor) });
}
