#include "app/startup/desktop/tray_service.h"

#include "app/log/secure_logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

int nextMenuItemId()
{
    static int counter = 0;
    return ++counter;
}

} // namespace

TrayService::TrayService(TrayIcon* icon, std::function<QString()> displayName, Clock& clock)
    : m_icon(icon)
    , m_displayName(std::move(displayName))
    , m_clock(clock)
{
    if (m_icon) {
        connect(m_icon, &TrayIcon::leftMouseDown, this, [this] {
            if (m_onShow)
                m_onShow();
        });
        connect(m_icon, &TrayIcon::menuItemClicked, this, &TrayService::handleMenuClick);
    }
}

void TrayService::init(Action onQuit, Action onShow, bool showConnectionItems, Action onDisconnect, Action onConnect)
{
    m_onQuit = std::move(onQuit);
    m_onShow = std::move(onShow);
    m_showConnectionItems = showConnectionItems;
    m_onDisconnect = std::move(onDisconnect);
    m_onConnect = std::move(onConnect);
    m_initialised = true;
    refreshIcon();
    rebuildMenu();
}

void TrayService::setConnected(bool connected)
{
    m_connected = connected;
    refreshIcon();
    rebuildMenu();
}

void TrayService::setLabels(const Labels& labels)
{
    m_labels = labels;
    if (!m_initialised)
        return;
    refreshIcon();
    rebuildMenu();
}

QString TrayService::toolTip() const
{
    const QString name = m_displayName ? m_displayName() : QString();
    return (name.isEmpty() ? QStringLiteral("velmora") : name) + QStringLiteral(" - ")
        + (m_connected ? m_labels.connected : m_labels.disconnected);
}

void TrayService::rebuildMenu()
{
    QList<TrayMenuItem> items;
    items.append({ QStringLiteral("show"), m_labels.show, false, nextMenuItemId() });
    items.append({ QString(), QString(), true, nextMenuItemId() });
    if (m_showConnectionItems) {
        if (m_connected)
            items.append({ QStringLiteral("disconnect"), m_labels.disconnect, false, nextMenuItemId() });
        else
            items.append({ QStringLiteral("connect"), m_labels.connect, false, nextMenuItemId() });
        items.append({ QString(), QString(), true, nextMenuItemId() });
    }
    items.append({ QStringLiteral("quit"), m_labels.quit, false, nextMenuItemId() });
    m_menu = items;
    if (m_icon)
        m_icon->setContextMenu(m_menu);
}

void TrayService::handleMenuClick(int id)
{
    for (const TrayMenuItem& item : std::as_const(m_menu)) {
        if (item.id == id && !item.separator) {
            onMenuItemClick(item.key);
            return;
        }
    }
}

void TrayService::onMenuItemClick(const QString& key)
{
    const Action* action = nullptr;
    if (key == QLatin1String("show"))
        action = &m_onShow;
    else if (key == QLatin1String("connect"))
        action = &m_onConnect;
    else if (key == QLatin1String("disconnect"))
        action = &m_onDisconnect;
    else if (key == QLatin1String("quit"))
        action = &m_onQuit;
    if (action && *action)
        (*action)();
}

QStringList TrayService::iconCandidates(const QString& executableDir, const QString& workingDir)
{
    const QDir exe(executableDir);
    const QDir cwd(workingDir);
    const QStringList raw {
        exe.filePath(QStringLiteral("data/ui_assets/assets/icons/app_icon.ico")),
        exe.filePath(QStringLiteral("data/ui_assets/assets/icons/app_icon.png")),
        cwd.filePath(QStringLiteral("assets/icons/app_icon.ico")),
        cwd.filePath(QStringLiteral("assets/icons/app_icon.png")),
        QStringLiteral("assets/icons/app_icon.ico"),
        QStringLiteral("assets/icons/app_icon.png"),
    };
    QStringList out;
    for (const QString& candidate : raw)
        out << (QFileInfo(candidate).isAbsolute() ? candidate : cwd.absoluteFilePath(candidate));
    return out;
}

void TrayService::refreshIcon()
{
    if (!m_icon)
        return;
    if (m_iconPath) {
        if (!m_icon->setIcon(*m_iconPath))
            consolePrint(QStringLiteral("[Tray] setIcon/setToolTip (cached path) failed: icon not usable"));
        m_icon->setToolTip(toolTip());
        return;
    }
    const QStringList candidates = iconCandidates(QCoreApplication::applicationDirPath(), QDir::currentPath());
    QString path;
    for (const QString& candidate : candidates) {
        if (QFileInfo::exists(candidate)) {
            path = candidate;
            consolePrint(QStringLiteral("[Tray] Found icon at: ") + path);
            m_iconPath = path;
            break;
        }
    }
    if (path.isEmpty()) {
        consolePrint(QStringLiteral("[Tray] CRITICAL: No icon file found in any candidate path!"));
        consolePrint(QStringLiteral("[Tray] Candidates were: ") + candidates.join(QStringLiteral(", ")));
        path = candidates.first();
    }
    consolePrint(QStringLiteral("[Tray] Setting icon: ") + path);
    if (!m_icon->setIcon(path))
        consolePrint(QStringLiteral("[Tray] Set icon error: icon not usable: ") + path);
    m_iconRetry.cancel();
    m_iconRetry = m_clock.singleShot(std::chrono::seconds(1), this, [this, path] {
        if (m_initialised && m_icon)
            m_icon->setIcon(path);
    });
    m_icon->setToolTip(toolTip());
}
