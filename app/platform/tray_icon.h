#pragma once

// The notification-area icon with its tooltip and context menu: the tray plugin of a
// desktop UI toolkit.

#include <QList>
#include <QObject>
#include <QString>

struct TrayMenuItem {
    QString key;
    QString label;
    bool separator = false;
    int id = 0; // unique within one menu build; a click reports it
};

class TrayIcon : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // False where the desktop has no notification area.
    virtual bool isAvailable() const = 0;
    // False when the file cannot be shown as the icon.
    virtual bool setIcon(const QString& path) = 0;
    virtual void setToolTip(const QString& text) = 0;
    virtual void setContextMenu(const QList<TrayMenuItem>& items) = 0;

Q_SIGNALS:
    void leftMouseDown();
    void rightMouseDown();
    void menuItemClicked(int id);
};
