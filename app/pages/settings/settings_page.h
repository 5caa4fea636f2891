#pragma once

// The Settings tab: one scrolling column of sections (connection mode, language, behaviour
// switches, custom DNS, local proxy, chain proxy where the core can chain, routing rules,
// tools). Every control writes at once, through SettingsService or through the callback the
// root shell handed over; there is no page-wide Save. The page keeps copies of the values it
// shows so that a control moves at once, and follows SettingsService's notifications so that
// a change made elsewhere shows here.
//
// A write is awaited: when it fails the page shows "Save failed. Please retry." and puts the
// control, and the session's value, back to the previous value, which the file still holds.
//
// Keys: "settings_page", "settings_connection_modes", "settings_language" (chips
// "settings_language_<code>"), "settings_behavior_toggles", "settings_toggle_auto_connect",
// "settings_toggle_kill_switch", "settings_toggle_notifications",
// "settings_toggle_intranet_dns", "settings_toggle_hard_cutover", "settings_toggle_quic_strict"
// (each switch under the row's key + "_switch"), "settings_custom_dns",
// "settings_local_proxy_status" ("settings_status_socks", "settings_status_http",
// "settings_status_badge"), "settings_configure_ports", "settings_lan_share",
// "settings_chain_proxy", "settings_rule_subscription", "settings_tools".
//
// Threads: main thread. Results that arrive after the page is gone are dropped.

#include "app/presenters/settings/lan_share.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"
#include "app/storage/settings_types.h"

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class CoreStateSource;
class QScrollArea;
class SecureValueStore;
class SettingsNavRow;
class SettingsService;
class SettingsSwitchRow;
class ThemedLabel;
class TunnelModeSelector;
class UserSubscriptionService;

class SettingsPage : public QWidget {
    Q_OBJECT
public:
    // What the root shell hands the page when it builds the tab.
    struct Inputs {
        QString language = QStringLiteral("auto");
        bool notifications = true;
        bool autoConnect = false;
        bool killSwitch = false;
        std::function<Future<void>(TunnelMode)> onTunnelModeChanged;
        std::function<Future<void>()> onLocalPortsApplied;
        std::function<Future<void>(QString)> onLanguageChanged;
        std::function<Future<void>(bool)> onNotificationsChanged;
        std::function<Future<void>(bool)> onAutoConnectChanged;
        std::function<Future<void>(bool)> onKillSwitchChanged;
        std::function<void()> onOpenRuleSubscriptions;
        std::function<void()> onOpenTools;
        // Opens the chain proxy dialog with the core's capabilities; true when it changed
        // something. Empty: the chain row does nothing.
        std::function<Future<bool>(QWidget* context, const std::optional<Json>& capabilities)> onOpenChainProxy;
    };

    // The process's services; tests give their own.
    struct Neighbours {
        SettingsService* settings = nullptr;
        SecureValueStore* secrets = nullptr; // the LAN credentials' store
        CoreStateSource* core = nullptr; // connected flag and ports; nullptr: never connected
        // The core's capability document; none when it cannot be read.
        std::function<std::optional<Json>()> capabilities;
        // Whether both strict-UDP functions of the core are bound.
        std::function<bool()> strictUdpBound;
        // Whether the current airport offers rule subscriptions.
        std::function<bool()> ruleSubscriptionsAvailable;
        UserSubscriptionService* chain = nullptr; // nullptr: no chain subtitle source
        std::function<QList<NetworkInterfaceAddresses>()> interfaces;
    };

    SettingsPage(Inputs inputs, Neighbours neighbours, QWidget* parent = nullptr);
    ~SettingsPage() override;

    // The page's copies, as shown.
    TunnelMode tunnelMode() const { return m_tunnelMode; }
    QString language() const { return m_language; }
    bool chainSectionShown() const;
    bool transactionalSwitchSupported() const { return m_transactionalSwitch; }

    // The row actions (tests call them as a tap would).
    void chooseLanguage(const QString& code);
    void openLocalProxyPorts();
    void openLanExposure();
    void openCustomDns();
    void openChainProxy();

    // Re-reads what the rows show from the services.
    void refresh();
    // The connection the status card follows (when none was given at construction).
    void setCoreSource(CoreStateSource* core);

    const Neighbours& neighbours() const { return m_n; }
    const Inputs& inputs() const { return m_inputs; }

signals:
    // A dialog the page opened has closed (tests wait on it).
    void dialogFinished();

private:
    void build();
    QWidget* buildLanguageChips();
    QWidget* buildStatusCard();
    void onSettingsChanged();
    void loadCapabilities();
    void updateStatusCard();
    void updateLanguageChips();
    QString chainSubtitle() const;
    // Awaits a switch's write; on failure the error toast and the stored value.
    QCoro::Task<void> awaitSwitchWrite(Future<void> write, bool requested, bool SettingsPage::*copy,
        std::function<Future<void>(bool)> Inputs::*callback, QPointer<SettingsSwitchRow> row);
    QCoro::Task<void> awaitBoolWrite(
        Future<bool> write, bool requested, std::function<Future<bool>(bool)> setter, QPointer<SettingsSwitchRow> row);
    QCoro::Task<void> runPortsDialog();
    QCoro::Task<void> runChainDialog();

    Inputs m_inputs;
    Neighbours m_n;
    int m_listenerId = 0;

    TunnelMode m_tunnelMode = TunnelMode::systemProxy;
    bool m_allowIntranetDns = false;
    QString m_language;
    bool m_notifications = true;
    bool m_autoConnect = false;
    bool m_killSwitch = false;
    std::optional<Json> m_capabilities;
    bool m_capabilitiesLoaded = false;
    bool m_transactionalSwitch = false;
    bool m_chainLoadStarted = false;

    QScrollArea* m_scroll = nullptr;
    TunnelModeSelector* m_selector = nullptr;
    QWidget* m_chips = nullptr;
    SettingsSwitchRow* m_autoConnectRow = nullptr;
    SettingsSwitchRow* m_killSwitchRow = nullptr;
    SettingsSwitchRow* m_notificationsRow = nullptr;
    SettingsSwitchRow* m_intranetRow = nullptr;
    SettingsSwitchRow* m_hardCutoverRow = nullptr;
    SettingsSwitchRow* m_strictUdpRow = nullptr;
    SettingsNavRow* m_dnsRow = nullptr;
    ThemedLabel* m_statusSocks = nullptr;
    ThemedLabel* m_statusHttp = nullptr;
    ThemedLabel* m_statusBadge = nullptr;
    QWidget* m_chainSection = nullptr;
    SettingsNavRow* m_chainRow = nullptr;
};
