#pragma once

// The signed-in shell's state without its screens: navigation, page actions, the shown route
// mode and the TUN rule-routing gate, the update checks and the start-up, together with the
// parts the other shell objects keep (connection presentation, node list and node actions,
// account figures and refreshes), which it owns and wires to each other and to the
// process's services. RootShellNew draws it and calls its actions.
//
// Threads: main thread. changed() is emitted after any change the screens draw. Destroying
// it is the shell's disposal: the tenant reset, then every timer and subscription it holds,
// then Tunnel.disconnect started without waiting, then the window listener.

#include "app/connection/shell_status.h"
#include "app/presenters/home_inputs.h"
#include "app/presenters/shell_page_actions.h"
#include "app/presenters/shell_texts.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/startup/desktop/update_info.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class AirportService;
struct EntitlementWatchTicket;
class KilnCoreService;
class RootShellStartup;
class RouteModeController;
class ConnectionMixin;
class SettingsService;
class ShellAccountData;
class ShellConnectionPresenter;
class ShellEntitlementWatch;
class ShellNavigation;
class ShellNodeActions;
class ShellNodeList;
class TrayQuitCoordinator;
class TrayService;
class Tunnel;
class TunRuleRoutingGate;
class TunnelAdoption;
class TunnelStatusScreen;
class UpdateCheckSchedule;
class WindowManager;

class RootShellState : public QObject {
    Q_OBJECT
public:
    // What the authentication gate gives the shell.
    struct Inputs {
        std::function<void()> onLogout;
        std::function<void()> onReloadConfig;
        std::function<void(const QString& link)> onLoginLink;
    };

    // What only the screens can do.
    struct ScreenHooks {
        std::function<void(ShellPageActions::ToastKind, const QString&)> toast;
        std::function<QString(ShellPageActions::Text)> text;
        std::function<QString(const QString& code)> languageChangedText;
        // Localized tray texts: connect, connected, disconnect, disconnected, quit.
        std::function<QStringList()> trayTexts;
        std::function<bool(const QUrl&)> launchUrl;
        std::function<Future<void>(const UpdateInfo& info, bool withSkip)> showUpdatePrompt;
        std::function<void()> showUpToDate;
        // The localized no-subscription text of the account figures.
        std::function<QString()> noSubscriptionText;
        // The connection presentation's and the node list's texts, toasts and errors.
        ShellTexts shellTexts;
    };

    // The process's services; tests give their own, nullptr means the process-wide one.
    struct Services {
        Clock* clock = nullptr;
        SettingsService* settings = nullptr;
        KilnCoreService* core = nullptr;
        Tunnel* tunnel = nullptr;
        AirportService* airport = nullptr;
        WindowManager* windowManager = nullptr;
        TrayService* tray = nullptr;
        TrayQuitCoordinator* quit = nullptr;
        // Tunnel.disconnect; the tunnel's own when none.
        std::function<Future<bool>()> disconnect;
        // Whether the current tenant offers rule subscriptions; none: the home page has no
        // routing rules entry.
        std::function<bool()> ruleSubscriptionsAvailable;
        // Tunnel.runStartupEgressRecovery over the loaded nodes; none: no recovery is owed.
        std::function<Future<bool>(QList<ServerNode> nodes)> startupEgressRecovery;
    };

    RootShellState(Inputs inputs, ScreenHooks hooks, Services services, QObject* parent = nullptr);
    ~RootShellState() override;

    // The start-up sequence; called once the shell is shown.
    void start();

    // New inputs from the gate: changed ones clear the page cache (inputsChanged()).
    void setInputs(Inputs inputs);
    const Inputs& inputs() const { return m_inputs; }
    // The services the shell was built over (the process's filled in), for the pages it hosts.
    const Services& services() const { return m_services; }

    ShellNavigation& navigation() const { return *m_navigation; }
    ShellPageActions& actions() const { return *m_actions; }
    RouteModeController& routeMode() const { return *m_routeMode; }
    UpdateCheckSchedule& updates() const { return *m_updates; }
    RootShellStartup& startup() const { return *m_startup; }
    ShellAccountData& account() const { return *m_account; }
    ShellEntitlementWatch& entitlement() const { return *m_entitlement; }
    ShellNodeList& nodeList() const { return *m_nodeList; }
    ShellConnectionPresenter& presenter() const { return *m_presenter; }
    // The listeners of the tunnel's changes no user action started (attached by start()).
    TunnelAdoption& tunnelAdoption() const { return *m_adoption; }
    ShellNodeActions& nodeActions() const { return *m_nodeActions; }

    // What the home page is handed on each rebuild.
    HomePageInputs homePageInputs() const;

    // True in TUN mode while the core's rule routing in TUN mode is not confirmed; asks the
    // gate for a fresh probe when its answer is older than 15 s.
    bool tunRuleModeUnsupported() const;

    // The connection presentation as the screens read it (the connection part's state).
    ShellStatus status() const;
    QString statusText() const;
    bool busy() const;
    bool cleanupPending() const;
    void toggleConnection();

    // The tenant's branding and features, for the title bar and the profile page.
    bool customerServiceEnabled() const;
    QString brandingUrl(ShellPageActions::Document document) const;
    QString appName() const;

    // The title bar's theme toggle: an explicit mode opposite to the one in effect.
    void toggleTheme(bool lightInEffect);

    // The gate's actions, for the profile view.
    void logout();
    void reloadConfig();
    // The tray menu's texts, in the current language.
    void updateTrayLabels();

signals:
    void changed();
    void inputsChanged();

private:
    void wireAccount();
    void wireConnection();
    void wireStartup();
    void wireTunnelAdoption();
    Clock& clock() const;

    Inputs m_inputs;
    ScreenHooks m_hooks;
    Services m_services;
    std::unique_ptr<RouteModeController> m_routeMode;
    QPointer<TunRuleRoutingGate> m_tunRuleGate;
    // The tunnel's changes no user action started, seen through the presentation.
    std::unique_ptr<TunnelStatusScreen> m_tunnelScreen;
    TunnelAdoption* m_adoption = nullptr;
    ShellNavigation* m_navigation = nullptr;
    ShellPageActions* m_actions = nullptr;
    UpdateCheckSchedule* m_updates = nullptr;
    RootShellStartup* m_startup = nullptr;
    ShellAccountData* m_account = nullptr;
    ShellEntitlementWatch* m_entitlement = nullptr;
    ShellNodeList* m_nodeList = nullptr;
    ShellConnectionPresenter* m_presenter = nullptr;
    std::unique_ptr<ConnectionMixin> m_mixin;
    ShellNodeActions* m_nodeActions = nullptr;
    QString m_nodeFilter;
    // The ticket of the last entitlement watch start, for the pending TUN reconnect.
    std::shared_ptr<EntitlementWatchTicket> m_lastTicket;
    QPointer<WindowManager> m_windowManager;
    bool m_windowListening = false;
};
