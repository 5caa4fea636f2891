#include "app/platform/widgets/qt_tray_icon.h"

#include <QFileInfo>

QtTrayIcon::QtTrayIcon(QObject* parent)
    : TrayIcon(parent)
{
    connect(&m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            Q_EMIT leftMouseDown();
        else if (reason == QSystemTrayIcon::Context)
            Q_EMIT rightMouseDown();
    });
}

QtTrayIcon::~QtTrayIcon() = default;

bool QtTrayIcon::isAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

bool QtTrayIcon::setIcon(const QString& path)
{
    const QIcon icon(path);
    if (!QFileInfo::exists(path) || icon.isNull())
        return false;
    m_icon.setIcon(icon);
    if (isAvailable())
        m_icon.show();
    return true;
}

void QtTrayIcon::setToolTip(const QString& text)
{
    m_icon.setToolTip(text);
}

void QtTrayIcon::setContextMenu(const QList<TrayMenuItem>& items)
{
    auto menu = std::make_unique<QMenu>();
    for (const TrayMenuItem& item : items) {
        if (item.separator) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(item.label);
        action->setObjectName(QStringLiteral("tray_") + item.key);
        const int id = item.id;
        connect(action, &QAction::triggered, this, [this, id] { Q_EMIT menuItemClicked(id); });
    }
    m_icon.setContextMenu(menu.get());
    m_menu = std::move(menu); // the old menu goes only after the icon let go of it
}
