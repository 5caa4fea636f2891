#include "app/system_net/windows_proxy/desktop_proxy_state.h"

#include "app/log/error_journal.h"
#include "app/log/secure_logger.h"
#include "app/runtime/clock.h"
#include "app/runtime/json_readers.h"
#include "app/runtime/spawn.h"
#include "app/system_net/system_net_errors.h"
#include "app/system_net/windows_proxy/proxy_server_entries.h"
#include "app/system_net/windows_proxy/registry_value_entry.h"
#include "app/system_net/windows_proxy/windows_proxy_recovery_owner.h"

#include <QSet>

namespace {

const QString kDesktopProxyStateLog = QStringLiteral("[KilnCore] ");
constexpr quint32 kAutoBits = WindowsProxySettings::kAutoProxyUrl | WindowsProxySettings::kAutoDetect;

QString desktopProxyStateKey(const char* name)
{
    return QString::fromLatin1(name);
}

Json decodeOrThrow(const QString& text)
{
    const auto decoded = parseJson(text.toUtf8());
    if (!decoded)
        throw SystemNetFormatError(QStringLiteral("Unexpected character in stored proxy record"));
    return *decoded;
}

bool sameConnection(const WindowsProxySettings& a, const WindowsProxySettings& b)
{
    return a.connection == b.connection;
}

} // namespace

DesktopProxyState::DesktopProxyState(
    WindowsProxyAccess& access, WindowsProxyRoute& route, PreferencesSource preferences, JournalSink journal, ForeignRestore macos)
    : m_access(access)
    , m_route(route)
    , m_preferences(std::move(preferences))
    , m_journal(std::move(journal))
    , m_macos(std::move(macos))
{
}

void DesktopProxyState::journal(const QString& category, const QString& message) const
{
    if (m_journal)
        m_journal(category, message);
    else
        spawn(ErrorJournal::instance().append(category, message), QStringLiteral("error journal append"));
}

QCoro::Task<std::shared_ptr<PreferencesStore>> DesktopProxyState::store()
{
    co_return co_await m_preferences();
}

DesktopProxyState::StoredText DesktopProxyState::readText(PreferencesStore& store, const char* name) const
{
    StoredText stored;
    stored.present = store.contains(desktopProxyStateKey(name));
    const auto value = store.value(desktopProxyStateKey(name));
    if (value && std::holds_alternative<QString>(*value)) {
        stored.isText = true;
        stored.text = std::get<QString>(*value);
    }
    return stored;
}

QList<WindowsProxySettings> DesktopProxyState::snapshotConnections(const Json& snapshot)
{
    const auto list = snapshot.is_object() ? snapshot.find("connections") : snapshot.end();
    if (snapshot.is_object() && list != snapshot.end() && list->is_array()) {
        QList<WindowsProxySettings> records;
        for (const Json& record : *list)
            records << WindowsProxySettings::fromJson(record);
        return records;
    }
    return { WindowsProxySettings::fromRegistry(snapshot) };
}

QCoro::Task<void> DesktopProxyState::capture(OwnedPorts ports)
{
    const auto prefs = co_await store();
    const StoredText composite = readText(*prefs, kStateKey);
    const StoredText owner = readText(*prefs, kLegacyOwnerKey);
    if ((composite.isText && !composite.text.isEmpty()) || (owner.isText && !owner.text.isEmpty()))
        co_return;

    const Json read = co_await m_access.readInternetSettingsValues(true, ports);
    const QString server = registryEntryText(registryEntryOf(read, desktopProxyStateKey(InternetSettingsValue::kProxyServer)));
    if (proxyServerPointsToOwnedPorts(server, ports))
        appLog(kDesktopProxyStateLog + QStringLiteral("proxy_capture_self_residue port=") + QString::number(ports.http));

    Json state = Json::object();
    state["schema"] = 2;
    state["owner"] = Json { { "platform", "windows" }, { "httpPort", ports.http }, { "socksPort", ports.socks },
        { "savedAt", Clock::instance().wallNow().toLocalTime().toString(Qt::ISODateWithMs).toStdString() } };
    state["snapshot"] = Json { { "platform", "windows" }, { "windows", stripOwnedRegistryValues(read, ports, m_access.bypassList()) } };
    // Without a durable record a crash would leave the proxy behind with nothing to restore it
    // from, so an unsaved record stops the apply.
    const bool stored = co_await prefs->setString(desktopProxyStateKey(kStateKey), compactJsonText(state));
    if (!stored)
        throw SystemNetStateError(QStringLiteral("Desktop proxy state could not be stored"));
}

QCoro::Task<std::optional<Json>> DesktopProxyState::readPreWriteSnapshot()
{
    const auto prefs = co_await store();
    const StoredText composite = readText(*prefs, kStateKey);
    if (!composite.isText || composite.text.isEmpty())
        co_return std::nullopt;
    const Json decoded = decodeOrThrow(composite.text);
    const Json* snapshot = decoded.is_object() ? jsonMap(jsonEntry(decoded, "snapshot")) : nullptr;
    const Json* windows = snapshot ? jsonMap(jsonEntry(*snapshot, "windows")) : nullptr;
    if (!windows)
        co_return std::nullopt;
    co_return *windows;
}

QCoro::Task<void> DesktopProxyState::clear()
{
    const auto prefs = co_await store();
    const QStringList keys { desktopProxyStateKey(kStateKey), desktopProxyStateKey(kLegacyOwnerKey),
        desktopProxyStateKey(kLegacySnapshotKey) };
    for (const QString& name : keys)
        co_await prefs->remove(name);
}

QCoro::Task<bool> DesktopProxyState::restore(OwnedPorts current)
{
    const auto prefs = co_await store();
    const StoredText composite = readText(*prefs, kStateKey);
    const StoredText owner = readText(*prefs, kLegacyOwnerKey);

    if (composite.present && !(composite.isText && composite.text.isEmpty())) {
        std::optional<Json> decoded;
        QString corruption;
        if (!composite.isText) {
            corruption = QStringLiteral("Composite proxy state is not an object");
        } else {
            decoded = parseJson(composite.text.toUtf8());
            if (!decoded)
                corruption = QStringLiteral("Composite proxy state is not valid JSON");
            else if (!decoded->is_object())
                corruption = QStringLiteral("Composite proxy state is not an object");
        }
        if (!corruption.isEmpty()) {
            appLog(kDesktopProxyStateLog + QStringLiteral("Corrupt composite proxy state: ") + corruption);
            journal(QStringLiteral("desktop-proxy-recovery"), QStringLiteral("composite desktop proxy state unreadable: ") + corruption);
            std::exception_ptr failure;
            try {
                co_await m_route.disableOwnedProxyByPort(current.http, current.socks);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                appLog(kDesktopProxyStateLog
                    + QStringLiteral("Safe proxy disable after corrupt composite state failed; keeping recovery debt: ")
                    + systemNetErrorText(failure));
                std::rethrow_exception(failure);
            }
            co_await clear();
            co_return false;
        }

        std::exception_ptr failure;
        try {
            const Json* snapshot = jsonMap(jsonEntry(*decoded, "snapshot"));
            const Json* ownerRecord = jsonMap(jsonEntry(*decoded, "owner"));
            // (No conditional expression inside a co_await: g++ 12 destroys its temporary twice.)
            Json owner = nullptr;
            if (ownerRecord)
                owner = *ownerRecord;
            if (snapshot)
                co_await restoreByDispatch(*snapshot, owner, current);
            else if (ownerRecord)
                co_await disableOwnedProxyFromOwner(compactJsonText(*ownerRecord), current);
            else
                throw SystemNetFormatError(QStringLiteral("Composite proxy state has neither snapshot nor owner"));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            appLog(kDesktopProxyStateLog + QStringLiteral("Composite proxy recovery failed: ") + systemNetErrorText(failure));
            std::rethrow_exception(failure);
        }
        co_await clear();
        co_return true;
    }

    if (!owner.present || (owner.isText && owner.text.isEmpty())) {
        const StoredText legacySnapshot = readText(*prefs, kLegacySnapshotKey);
        if (legacySnapshot.present) {
            appLog(kDesktopProxyStateLog + QStringLiteral("Orphan legacy snapshot without owner, clearing"));
            co_await prefs->remove(desktopProxyStateKey(kLegacySnapshotKey));
        }
        const bool disabled = co_await m_route.disableOwnedProxyByPort(current.http, current.socks);
        if (disabled)
            appLog(kDesktopProxyStateLog + QStringLiteral("proxy_orphan_disabled_by_port platform=windows"));
        co_return false;
    }

    if (!owner.isText)
        throw SystemNetFormatError(QStringLiteral("Missing Windows proxy recovery owner"));
    const Json ownerJson = decodeOrThrow(owner.text);
    parseWindowsProxyRecoveryOwner(ownerJson);
    const StoredText legacySnapshot = readText(*prefs, kLegacySnapshotKey);
    if (legacySnapshot.present && !(legacySnapshot.isText && legacySnapshot.text.isEmpty())) {
        bool corrupt = false;
        QString corruption;
        try {
            if (!legacySnapshot.isText)
                throw SystemNetFormatError(QStringLiteral("Legacy proxy snapshot is not text"));
            const Json snapshot = decodeOrThrow(legacySnapshot.text);
            if (snapshot.is_object())
                co_await restoreByDispatch(snapshot, ownerJson, current);
            else
                co_await disableOwnedProxyFromOwner(owner.text, current);
        } catch (const SystemNetFormatError& error) {
            corrupt = true;
            corruption = error.message();
        }
        if (corrupt) {
            appLog(kDesktopProxyStateLog + QStringLiteral("Corrupt legacy proxy snapshot: ") + corruption
                + QStringLiteral("; disabling the owned proxy instead"));
            co_await disableOwnedProxyFromOwner(owner.text, current);
        }
    } else {
        co_await disableOwnedProxyFromOwner(owner.text, current);
    }
    co_await clear();
    co_return true;
}

QCoro::Task<void> DesktopProxyState::restoreByDispatch(Json snapshot, Json owner, OwnedPorts current)
{
    const Json* platform = jsonEntry(snapshot, "platform");
    const bool windows = (platform && platform->is_string() && platform->get<std::string>() == "windows") || snapshot.contains("windows");
    if (windows) {
        const OwnedPorts ports = parseWindowsProxyRecoveryOwner(owner);
        const Json* body = jsonMap(jsonEntry(snapshot, "windows"));
        if (!body)
            throw SystemNetFormatError(QStringLiteral("Missing Windows proxy recovery snapshot"));
        co_await restoreWindowsSnapshot(stripOwnedRegistryValues(*body, ports, m_access.bypassList()), ports);
        co_return;
    }
    if (platform && platform->is_string() && platform->get<std::string>() == "macos" && m_macos)
        co_await m_macos(snapshot, current);
}

QCoro::Task<void> DesktopProxyState::disableOwnedProxyFromOwner(QString ownerText, OwnedPorts current)
{
    std::optional<int> port;
    try {
        const Json owner = decodeOrThrow(ownerText);
        if (!owner.is_object())
            throw SystemNetFormatError(QStringLiteral("Desktop proxy owner is not an object"));
        port = readProxyOwnerPort(jsonEntry(owner, "httpPort"));
    } catch (const std::exception& error) {
        appLog(kDesktopProxyStateLog + QStringLiteral("Failed to parse proxy owner info: ") + systemNetErrorText(error));
        throw;
    }
    co_await m_route.disableOwnedProxyByPort(port, current.socks);
}

std::optional<WindowsProxySettings> DesktopProxyState::planConnectionRestore(
    const WindowsProxySettings& applied, const WindowsProxySettings& target, const WindowsProxySettings& live, OwnedPorts ports)
{
    if (!sameConnection(target, live) || !sameConnection(applied, live) || !live.pointsToOwnedProxy(ports))
        return std::nullopt;
    const bool untouched = (live.flags & kAutoBits) == (applied.flags & kAutoBits) && live.autoUrl == applied.autoUrl;
    WindowsProxySettings result;
    result.connection = live.connection;
    result.flags = untouched ? ((live.flags & ~0xFu) | (target.flags & 0xFu)) : ((live.flags & ~0x3u) | (target.flags & 0x3u));
    result.server = target.server;
    result.bypass = live.bypass == applied.bypass ? target.bypass : live.bypass;
    result.autoUrl = untouched ? target.autoUrl : live.autoUrl;
    return result;
}

DesktopProxyState::RegistryRestorePlan DesktopProxyState::planRegistryRestore(
    const QString& appliedLanBypass, const Json& snapshot, const Json& registryNow, OwnedPorts ports, const WindowsBypassList& bypass)
{
    using namespace InternetSettingsValue;
    RegistryRestorePlan plan;
    const auto entry = [](const Json& map, const char* name) { return registryEntryOf(map, desktopProxyStateKey(name)); };
    if (parseRegistryNumber(entry(registryNow, kProxyEnable)) != 1
        || !proxyServerPointsToOwnedPorts(registryEntryText(entry(registryNow, kProxyServer)), ports))
        return plan;
    plan.needed = true;
    if (!registryEntryExists(entry(registryNow, kAutoConfigUrl)))
        plan.values[kAutoConfigUrl] = entry(snapshot, kAutoConfigUrl);
    const Json detectNow = entry(registryNow, kAutoDetect);
    if (registryEntryExists(detectNow) && parseRegistryNumber(detectNow) == 0)
        plan.values[kAutoDetect] = entry(snapshot, kAutoDetect);
    plan.values[kProxyServer] = entry(snapshot, kProxyServer);
    const Json overrideNow = entry(registryNow, kProxyOverride);
    if (registryEntryText(overrideNow) == appliedLanBypass) {
        plan.values[kProxyOverride] = entry(snapshot, kProxyOverride);
    } else if (registryEntryExists(overrideNow)) {
        Json cleaned = overrideNow;
        cleaned["data"] = bypass.removeOwned(registryEntryText(overrideNow)).toStdString();
        plan.values[kProxyOverride] = cleaned;
    } else {
        plan.values[kProxyOverride] = registryEntryAbsent();
    }
    plan.values[kProxyEnable] = entry(snapshot, kProxyEnable);
    return plan;
}

std::pair<Json, std::optional<WindowsProxySettings>> DesktopProxyState::planLanRestore(const WindowsProxySettings& applied,
    const WindowsProxySettings& target, const Json& snapshot, const WindowsProxySettings& live, const Json& registryNow, OwnedPorts ports,
    const WindowsBypassList& bypass)
{
    using namespace InternetSettingsValue;
    const auto entry = [](const Json& map, const char* name) { return registryEntryOf(map, desktopProxyStateKey(name)); };
    const RegistryRestorePlan rp = planRegistryRestore(applied.bypass, snapshot, registryNow, ports, bypass);
    Json plan = Json::object();
    for (const QString& name : all())
        plan[name.toStdString()] = registryEntryOf(registryNow, name);
    for (auto it = rp.values.begin(); it != rp.values.end(); ++it)
        plan[it.key()] = it.value();

    const Json detectNow = entry(registryNow, kAutoDetect);
    const bool detectNowZero = registryEntryExists(detectNow) && parseRegistryNumber(detectNow) == 0;
    const bool overrideNowIsApplied = registryEntryText(entry(registryNow, kProxyOverride)) == applied.bypass;

    std::optional<WindowsProxySettings> planned = planConnectionRestore(applied, target, live, ports);
    if (!planned) {
        if (rp.needed) {
            // The registry still names the owned proxy although the LAN options no longer do:
            // bring the values in line with the live options.
            const Json v = live.toRegistryValues();
            plan[kProxyEnable] = entry(v, kProxyEnable);
            plan[kProxyServer] = entry(v, kProxyServer);
            if (!registryEntryExists(entry(registryNow, kAutoConfigUrl)))
                plan[kAutoConfigUrl] = entry(v, kAutoConfigUrl);
            if (detectNowZero)
                plan[kAutoDetect] = entry(v, kAutoDetect);
            if (overrideNowIsApplied)
                plan[kProxyOverride] = entry(v, kProxyOverride);
        }
        return { plan, std::nullopt };
    }

    WindowsProxySettings t = *planned;
    if (!rp.needed)
        t = WindowsProxySettings::fromRegistry(registryNow);
    if ((live.flags & kAutoBits) != (applied.flags & kAutoBits) || live.autoUrl != applied.autoUrl) {
        t.autoUrl = live.autoUrl;
        t.flags = (t.flags & ~kAutoBits) | (live.flags & kAutoBits);
        plan[kAutoConfigUrl] = (live.flags & WindowsProxySettings::kAutoProxyUrl) ? registryEntry(QStringLiteral("REG_SZ"), live.autoUrl)
                                                                                  : registryEntryAbsent();
        plan[kAutoDetect]
            = registryDwordEntry((live.flags & WindowsProxySettings::kAutoDetect) ? QStringLiteral("1") : QStringLiteral("0"));
    }
    const Json autoConfigNow = entry(registryNow, kAutoConfigUrl);
    if (registryEntryExists(autoConfigNow)) {
        t.autoUrl = registryEntryText(autoConfigNow);
        t.flags = t.autoUrl.isEmpty() ? (t.flags & ~WindowsProxySettings::kAutoProxyUrl) : (t.flags | WindowsProxySettings::kAutoProxyUrl);
        plan[kAutoConfigUrl] = autoConfigNow;
    }
    if (!detectNowZero) {
        plan[kAutoDetect] = detectNow;
        t.flags = parseRegistryNumber(detectNow) == 1 ? (t.flags | WindowsProxySettings::kAutoDetect)
                                                      : (t.flags & ~WindowsProxySettings::kAutoDetect);
    }
    if (overrideNowIsApplied) {
        if (live.bypass != applied.bypass) {
            t.bypass = live.bypass;
            plan[kProxyOverride] = registryEntry(QStringLiteral("REG_SZ"), live.bypass);
        }
    } else {
        plan[kProxyOverride] = entry(registryNow, kProxyOverride);
        t.bypass = registryEntryText(entry(registryNow, kProxyOverride));
    }
    t.connection.reset();
    return { plan, t };
}

QCoro::Task<void> DesktopProxyState::applyRegistryRestorePlan(
    Json plan, Json registryAtPlanning, std::optional<WindowsProxySettings> restoredLan)
{
    using namespace InternetSettingsValue;
    const Json now = co_await m_access.readInternetSettingsValues();
    const Json lanValues = restoredLan ? restoredLan->toRegistryValues() : Json::object();
    const auto settled = [&](const QString& name) {
        const Json current = registryEntryOf(now, name);
        return registryValueEntryEquals(current, registryEntryOf(registryAtPlanning, name))
            || registryValueEntryEquals(current, registryEntryOf(plan, name))
            || (restoredLan && registryValueEntryEquals(current, registryEntryOf(lanValues, name)));
    };
    if (!settled(desktopProxyStateKey(kProxyEnable)) || !settled(desktopProxyStateKey(kProxyServer)))
        throw SystemNetStateError(QStringLiteral("Legacy proxy ownership changed during restore"));
    bool conflict = false;
    const QStringList order { desktopProxyStateKey(kAutoConfigUrl), desktopProxyStateKey(kAutoDetect), desktopProxyStateKey(kProxyServer),
        desktopProxyStateKey(kProxyOverride), desktopProxyStateKey(kProxyEnable) };
    for (const QString& value : order) {
        if (registryValueEntryEquals(registryEntryOf(now, value), registryEntryOf(plan, value)))
            continue;
        if (settled(value))
            co_await m_access.writeInternetSettingsValue(value, registryEntryOf(plan, value));
        else
            conflict = true;
    }
    co_await m_access.refreshInternetSettings();
    if (conflict)
        throw SystemNetStateError(QStringLiteral("Legacy automatic proxy/bypass changed during restore"));
}

QCoro::Task<void> DesktopProxyState::restoreWindowsSnapshot(Json snapshot, OwnedPorts ports)
{
    const QList<WindowsProxySettings> saved = snapshotConnections(snapshot);
    QSet<QString> seen;
    bool hasLan = false;
    for (const auto& record : saved) {
        const QString id = record.connection ? QStringLiteral("ras:") + *record.connection : QStringLiteral("lan");
        if (seen.contains(id))
            throw SystemNetFormatError(QStringLiteral("Incomplete or duplicate proxy connection snapshot"));
        seen.insert(id);
        hasLan = hasLan || record.isLan();
    }
    if (!hasLan)
        throw SystemNetFormatError(QStringLiteral("Incomplete or duplicate proxy connection snapshot"));

    QList<WindowsProxySettings> applied;
    const auto appliedList = snapshot.find("appliedConnections");
    if (appliedList != snapshot.end() && appliedList->is_array()) {
        for (const Json& record : *appliedList)
            applied << WindowsProxySettings::fromJson(record);
    }

    std::optional<QStringList> names;
    try {
        names = co_await m_access.listRasEntryNamesInWorker();
    } catch (...) {
    }
    const Json registryAtPlanning = co_await m_access.readInternetSettingsValues();

    struct Step {
        WindowsProxySettings live;
        WindowsProxySettings target;
    };
    QList<Step> steps;
    std::optional<Json> registryPlan;
    int failures = 0;
    for (const auto& record : saved) {
        if (!record.isLan() && names && !names->contains(*record.connection))
            continue;
        try {
            const WindowsProxySettings live = co_await m_access.readConnectionSettingsInWorker(record.connection);
            const WindowsProxySettings target = record.pointsToOwnedProxy(ports) ? record.disabledCopy() : record;
            WindowsProxySettings appliedRecord = record.ownedCopy(ports.http, m_access.bypassList().merge(record.bypass));
            for (const auto& candidate : std::as_const(applied)) {
                if (candidate.connection == record.connection) {
                    appliedRecord = candidate;
                    break;
                }
            }
            std::optional<WindowsProxySettings> planned;
            if (record.isLan()) {
                auto [plan, lanTarget]
                    = planLanRestore(appliedRecord, target, snapshot, live, registryAtPlanning, ports, m_access.bypassList());
                registryPlan = plan;
                planned = lanTarget;
            } else {
                planned = planConnectionRestore(appliedRecord, target, live, ports);
            }
            if (planned)
                steps << Step { live, *planned };
        } catch (const std::exception& error) {
            ++failures;
            appLog(kDesktopProxyStateLog + QStringLiteral("WinInet restore planning failed for ")
                + (record.connection ? QLatin1Char('"') + *record.connection + QLatin1Char('"') : QStringLiteral("LAN"))
                + QStringLiteral(": ") + systemNetErrorText(error));
        }
    }

    std::optional<WindowsProxySettings> restoredLan;
    for (const Step& step : std::as_const(steps)) {
        try {
            if (step.target.isLan()) {
                const Json again = co_await m_access.readInternetSettingsValues();
                for (const QString& name : InternetSettingsValue::all()) {
                    if (!registryValueEntryEquals(registryEntryOf(again, name), registryEntryOf(registryAtPlanning, name)))
                        throw SystemNetStateError(QStringLiteral("Legacy configuration changed during native restore planning"));
                }
            }
            const WindowsProxySettings live = co_await m_access.readConnectionSettingsInWorker(step.target.connection);
            if (!live.sameAs(step.live))
                throw SystemNetStateError(QStringLiteral("WinInet configuration changed during restore"));
            co_await m_access.applyAndConfirmConnectionSettings(step.target);
            if (step.target.isLan())
                restoredLan = step.target;
        } catch (const std::exception& error) {
            ++failures;
            if (step.target.isLan())
                registryPlan.reset();
            appLog(kDesktopProxyStateLog + QStringLiteral("WinInet restore failed for ")
                + (step.target.connection ? QLatin1Char('"') + *step.target.connection + QLatin1Char('"') : QStringLiteral("LAN"))
                + QStringLiteral(": ") + systemNetErrorText(error));
        }
    }
    if (registryPlan) {
        try {
            co_await applyRegistryRestorePlan(*registryPlan, registryAtPlanning, restoredLan);
        } catch (const std::exception& error) {
            ++failures;
            appLog(kDesktopProxyStateLog + QStringLiteral("Legacy registry restore failed: ") + systemNetErrorText(error));
        }
    }
    if (failures > 0)
        throw SystemNetStateError(
            QStringLiteral("WinInet restore unconfirmed for ") + QString::number(failures) + QStringLiteral(" connection(s)"));
}
