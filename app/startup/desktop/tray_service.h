#pragma once

// The process-wide tray icon, tooltip and context menu. Set up once at start-up with
// "show" and "quit" only, then again by the root shell with the connection items.

#include "app/platform/tray_icon.h"
#include "app/runtime/clock.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <optional>

class TrayService : public QObject {
    Q_OBJECT
public:
    using Action = std::function<void()>;

    struct Labels {
        QString show = QStringLiteral("Show Window");
        QString connect = QStringLiteral("Connect");
        QString disconnect = QStringLiteral("Disconnect");
        QString quit = QStringLiteral("Quit");
        QString connected = QStringLiteral("Connected");
        QString disconnected = QStringLiteral("Disconnected");
    };

    // displayName: the tenant's branding name, "velmora" without a service configuration.
    TrayService(TrayIcon* icon, std::function<QString()> displayName, Clock& clock = Clock::instance());

    void init(Action onQuit, Action onShow, bool showConnectionItems = true, Action onDisconnect = {}, Action onConnect = {});
    void setConnected(bool connected);
    void setLabels(const Labels& labels);

    bool isInitialised() const { return m_initialised; }
    bool isAvailable() const { return m_icon && m_icon->isAvailable(); }
    const QList<TrayMenuItem>& menu() const { return m_menu; }
    QString toolTip() const;
    std::optional<QString> iconPath() const { return m_iconPath; }

    // The places an icon file is looked for, in order, made absolute.
    static QStringList iconCandidates(const QString& executableDir, const QString& workingDir);

    void onMenuItemClick(const QString& key);

private:
    void rebuildMenu();
    void refreshIcon();
    void handleMenuClick(int id);

    QPointer<TrayIcon> m_icon;
    std::function<QString()> m_displayName;
    Clock& m_clock;
    Action m_onConnect, m_onDisconnect, m_onShow, m_onQuit;
    Labels m_labels;
    bool m_connected = false;
    bool m_initialised = false;
    bool m_showConnectionItems = true;
    std::optional<QString> m_iconPath;
    TimerHandle m_iconRetry;
    QList<TrayMenuItem> m_menu;
};
