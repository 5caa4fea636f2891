#pragma once

// The user's plain (unencrypted) settings: kept in the preferences store, mirrored in
// memory for synchronous reads, changed only through the setters here, which write the
// store and then tell the listeners (no payload; listeners re-read what they need).
//
// Setters resolve to whether the store persisted the change. A change that was not
// persisted stays in effect for this session, is logged and still notified.

#include "app/platform/preferences_store.h"
#include "app/runtime/future.h"
#include "app/storage/connection_history.h"
#include "app/storage/connection_history_entry.h"
#include "app/storage/legacy_passphrase_provider.h"
#include "app/storage/personal_theme_color_settings.h"
#include "app/storage/settings_host.h"
#include "app/storage/settings_keys.h"
#include "app/storage/settings_types.h"
#include "app/storage/write_chain.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

// The connection history and the personal colors keep their state in parts of their own.
class SettingsService : public QObject, public LegacyPassphraseProvider, private SettingsHost {
    Q_OBJECT

public:
    explicit SettingsService(PreferencesSource source, QObject* parent = nullptr);
    ~SettingsService() override;

    // The process's settings over the process's preferences file.
    static SettingsService& instance();

    // The preferences handle: none until a load or a write obtained it. The desktop window
    // code reads and writes its saved bounds through it.
    std::shared_ptr<PreferencesStore> store() const override { return m_store; }
    Future<std::shared_ptr<PreferencesStore>> obtainStore();

    // Obtains the store and loads every setting (migrations included). Does not notify.
    Future<void> init();
    Future<void> load();

    // Listeners run in registration order on every change; changed() is emitted after them.
    int addListener(std::function<void()> listener);
    void removeListener(int id);

    // Cached reads (defaults of SettingsKeys applied).
    std::optional<QString> language() const { return m_language; } // none: follow the system ("auto")
    QString languageOrAuto() const { return m_language.value_or(QStringLiteral("auto")); }
    AppThemeMode themeMode() const { return m_theme; }
    bool autoConnect() const { return m_autoConnect.value_or(SettingsKeys::autoConnect.absent); }
    bool killSwitch() const { return m_killSwitch.value_or(SettingsKeys::killSwitch.absent); }
    bool notifications() const { return m_notifications.value_or(SettingsKeys::notifications.absent); }
    // Crash reports are made unless the stored value is exactly false.
    bool crashReport() const { return m_crashReport.value_or(SettingsKeys::crashReport.absent); }
    std::optional<bool> crashReportFlag() const { return m_crashReport; }
    bool allowIntranetDns() const { return m_allowIntranetDns.value_or(SettingsKeys::allowIntranetDns.absent); }
    bool udpFailLoud() const { return m_udpFailLoud.value_or(SettingsKeys::udpFailLoud.absent); }
    QSet<QString> favoriteNodes() const;
    bool isFavoriteNode(const QString& id) const { return m_favorites.contains(id); }
    std::optional<QString> lastUsedNode() const { return m_lastUsedNode; }
    QStringList customDnsServers() const { return m_customDnsServers.value_or(QStringList()); }
    QString routeMode() const { return m_routeMode; }
    bool isGlobalRoute() const { return m_routeMode == QLatin1String("global"); }
    TunnelMode tunnelMode() const { return m_tunnelMode.value_or(TunnelMode::systemProxy); }
    bool isTunMode() const { return tunnelMode() == TunnelMode::tun; }
    PersonalThemeColors personalThemeColors() const { return m_colors.colors(); }
    std::optional<QString> primaryColor() const { return m_colors.colors().primaryColor; }
    std::optional<QString> lightBackgroundColor() const { return m_colors.colors().lightBackgroundColor; }
    std::optional<QString> lightNavigationColor() const { return m_colors.colors().lightNavigationColor; }
    std::optional<QString> darkBackgroundColor() const { return m_colors.colors().darkBackgroundColor; }
    std::optional<QString> darkNavigationColor() const { return m_colors.colors().darkNavigationColor; }
    QList<ConnectionHistoryEntry> connectionHistory() const { return m_history.entries(); }

    // Reads of the store at the time of the call. A value of another type is logged and
    // read as none; before the store is obtained everything reads as none.
    template <typename T>
    std::optional<T> readTyped(
        const QString& key, const std::function<std::optional<T>(const PreferencesStore&, const QString&)>& getter) const;
    std::optional<QString> readString(const QString& key) const override;
    // The passphrase older builds sealed secure storage with; a setting with a fixed default.
    QString legacyStoragePassphrase() const override;
    std::optional<bool> readBoolValue(const QString& key) const;
    std::optional<qint64> readInt(const QString& key) const;
    std::optional<QStringList> readStringList(const QString& key) const;
    bool readBool(const QString& key, bool fallback) const;
    bool lanProxyEnabled() const;
    bool socksProxyEnabled() const;
    bool hardCutoverOnSwitch() const;
    // The stored port, or the default when it is absent, outside 1024..65535 or equal to
    // the stored sibling port.
    int readListenerPort(const QString& key, int fallback, bool isSocks) const;
    int socksPort() const;
    int httpPort() const;
    // A former one-key colour: as stored when it is a colour (then upper-cased), else none.
    std::optional<QString> readLegacyThemeColor(const QString& key) const;

    // Setters: resolve to whether the change was persisted.
    Future<bool> setLanguage(const QString& language); // "auto" removes the key
    Future<bool> setThemeMode(AppThemeMode mode); // notifies before the write
    Future<bool> setAutoConnect(bool value);
    Future<bool> setKillSwitch(bool value);
    Future<bool> setNotifications(bool value);
    Future<bool> setAllowIntranetDns(bool value);
    Future<bool> setUdpFailLoud(bool value);
    Future<bool> setRouteMode(const QString& mode); // no write, no notification when unchanged
    Future<bool> setTunnelMode(TunnelMode mode); // no write, no notification when unchanged
    Future<bool> setLanProxyEnabled(bool value);
    Future<bool> setSocksProxyEnabled(bool value);
    // Fails with ArgumentError (nothing stored) for a port outside 1024..65535 or equal ports.
    Future<bool> setLocalProxyPorts(int socksPort, int httpPort);
    Future<bool> resetLocalProxyPorts();
    Future<bool> setCustomDnsServers(const QStringList& servers);
    Future<bool> toggleFavoriteNode(const QString& id);

    // Connection history, newest first, at most 80 entries.
    Future<bool> addConnectionHistory(const ConnectionHistoryEntry& entry);
    Future<bool> removeConnectionHistoryAt(int index);
    Future<bool> clearConnectionHistory();
    Future<bool> saveConnectionHistory();

    // Stores the trimmed name and reads it back; false (previous state restored) when that
    // fails or the name is blank. Writes run one at a time in call order; no notification.
    Future<bool> setLastUsedNode(const QString& nodeName);
    // The last-used-node write as the connect paths and the start-up restoration call it: the
    // write above, queued on the settings write chain like every other action there.
    Future<bool> serializedWrite(const QString& nodeName) { return setLastUsedNode(nodeName); }
    // Queues an action on the same chain as the last-used-node writes: it starts once every
    // action queued before it has finished, whatever their outcome.
    template <typename T> Future<T> runOnSettingsWriteChain(std::function<QCoro::Task<T>()> action)
    {
        return m_lastUsedWriteChain.run<T>(std::move(action));
    }

    // Saves the five colours (each "#RRGGBB", any case, or none) with read-back and rollback,
    // then applies and notifies. Fails with ArgumentError for a malformed colour (nothing
    // changes) or with the save's error (store rolled back, colours unchanged).
    Future<void> setPersonalThemeColors(std::optional<QString> primaryColor, std::optional<QString> lightBackgroundColor,
        std::optional<QString> lightNavigationColor, std::optional<QString> darkBackgroundColor,
        std::optional<QString> darkNavigationColor);
    void applyPersonalThemeColors(const PersonalThemeColors& colors) { m_colors.apply(colors); }

signals:
    void changed();

private:
    QCoro::Task<std::shared_ptr<PreferencesStore>> requireStore() override;
    QCoro::Task<void> loadTask();
    QCoro::Task<void> migrateFormerSocksKey();
    QCoro::Task<bool> persist(const QString& key, const PreferenceValue& value);
    // Stores a listener switch, logs line and notifies (the switch takes effect on reconnect).
    Future<bool> setListenerFlag(const QString& key, bool value, const QString& line);
    QCoro::Task<bool> persistRemoval(const QString& key) override;
    QCoro::Task<bool> setBoolSetting(std::optional<bool> SettingsService::*field, QString key, bool value, QString consoleName);
    QCoro::Task<bool> writeTheme(AppThemeMode mode);
    QCoro::Task<bool> writeLastUsedNode(QString nodeName);
    void notify() override;
    void writeLog(const QString& text) const override;
    void writeWarning(const QString& text) const override;

    PreferencesSource m_source;
    std::shared_ptr<PreferencesStore> m_store;

    std::optional<QString> m_language;
    AppThemeMode m_theme = AppThemeMode::dark;
    std::optional<bool> m_autoConnect;
    std::optional<bool> m_killSwitch;
    std::optional<bool> m_notifications;
    std::optional<bool> m_crashReport;
    std::optional<bool> m_allowIntranetDns;
    std::optional<bool> m_udpFailLoud;
    QStringList m_favorites; // a set, kept in the order the ids were added
    std::optional<QString> m_lastUsedNode;
    std::optional<QStringList> m_customDnsServers;
    QString m_routeMode = QString::fromLatin1(SettingsKeys::routeMode.absent);
    std::optional<TunnelMode> m_tunnelMode;
    ConnectionHistory m_history { *this };
    PersonalThemeColorSettings m_colors { *this };

    WriteChain m_lastUsedWriteChain;
    WriteChain m_themeWriteChain;

    struct Listener {
        int id;
        std::function<void()> fn;
    };
    QList<Listener> m_listeners;
    int m_nextListenerId = 1;
};

// Logs "[SettingsService] Failed to read "<key>" (corrupted type?): <error>".
void logSettingsReadFailure(const QString& key, const QString& error);

template <typename T>
std::optional<T> SettingsService::readTyped(
    const QString& key, const std::function<std::optional<T>(const PreferencesStore&, const QString&)>& getter) const
{
    if (!m_store)
        return std::nullopt;
    try {
        return getter(*m_store, key);
    } catch (const std::exception& e) {
        logSettingsReadFailure(key, QString::fromUtf8(e.what()));
        return std::nullopt;
    }
}
