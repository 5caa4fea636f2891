#pragma once

// The actions the root shell hands its pages: the settings setters (two of which reconnect),
// the route-mode switch with its TUN refusal, the node actions, the documents opened outside
// the application and the logout (the update checks are UpdateCheckSchedule's). The pages only call
// them; the connection itself is the connection presentation's.
//
// Threads: main thread. Every step that follows a wait returns quietly when this object was
// destroyed meanwhile (the shell is gone).

#include "app/connection/shell_status.h"
#include "app/core/route_mode.h"
#include "app/nodes/server_node.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/storage/settings_types.h"

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QUrl>

#include <functional>
#include <optional>

class RouteModeController;
class SettingsService;

class ShellPageActions : public QObject {
    Q_OBJECT
public:
    enum class ToastKind { success, info, warning, error };
    // Texts the screens give from the localization table of the current language.
    enum class Text {
        tunRuleModeUnsupported,
        restartingForProxyPorts,
        disconnected,
        applyProxyPortsFailed, // followed by the error's text
    };
    enum class Document { help, terms, privacy };

    struct Neighbours {
        Clock* clock = nullptr;
        SettingsService* settings = nullptr;
        RouteModeController* routeMode = nullptr;
        std::function<bool()> tunRuleModeUnsupported;
        std::function<QString(Text)> text;
        // The confirmation of a new language setting (a code such as "zh_TW", or "auto").
        std::function<QString(const QString& code)> languageChangedText;
        std::function<void(ToastKind, const QString&)> toast;
        // Rebuild the shell.
        std::function<void()> rebuild;

        // The connection presentation's state and steps.
        std::function<ShellStatus()> status;
        std::function<bool()> busy;
        std::function<std::optional<ServerNode>()> currentNode;
        // ConnectionMixin.connectNode with the explicit flag.
        std::function<Future<void>(ServerNode node, bool isExplicit)> connectNode;
        // Tunnel.disconnect.
        std::function<Future<bool>()> disconnect;
        std::function<void()> stopStatsTicker;
        // status disconnected with the text, the transition time now.
        std::function<void(const QString& statusText)> presentDisconnected;
        std::function<void(const QString& name)> setNodeFilter;

        // The tenant branding's "help_url", "terms_url" or "privacy_url".
        std::function<QString(Document)> documentUrl;
        // Opens an https address outside the application (the URL launcher); true on success.
        std::function<bool(const QUrl&)> launchUrl;
        // A line for the debug console, which start-up silences.
        std::function<void(const QString&)> consoleLine;

        // RootShellNew.resetForAirportSwitch, then the gate's logout.
        std::function<void()> resetForAirportSwitch;
        std::function<void()> onLogout;
    };

    explicit ShellPageActions(Neighbours neighbours, QObject* parent = nullptr);

    QCoro::Task<void> setKillSwitch(bool value);
    QCoro::Task<void> setAutoConnect(bool value);
    QCoro::Task<void> setNotifications(bool value);
    QCoro::Task<void> setLanguage(QString code);
    QCoro::Task<void> setTunnelMode(TunnelMode mode);
    QCoro::Task<void> applyLocalProxyPorts();
    void setRouteMode(RouteMode mode);
    void toggleFavorite(const QString& nodeName);
    void setSearchQuery(const QString& text);
    void reloadRouteMode();
    void logout();
    QCoro::Task<void> openDocument(Document document);
    // True when some way of opening it reported success; refused addresses are only noted
    // on the debug console.
    bool openExternalUrl(const QString& text);

private:
    QCoro::Task<void> applyPortsTask(ServerNode node);
    void toast(ToastKind kind, const QString& text) const;
    QString text(Text role) const;
    Clock& clock() const { return m_n.clock ? *m_n.clock : Clock::instance(); }

    Neighbours m_n;
};
