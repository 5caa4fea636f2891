#pragma once

// Desktop notifications through the session bus's org.freedesktop.Notifications service.
//
// Threads: main thread; the call is asynchronous on the bus.

#include "app/platform/desktop_notifications.h"

#include <QDBusConnection>

class FreedesktopNotifications final : public DesktopNotifications {
public:
    explicit FreedesktopNotifications(QDBusConnection bus = QDBusConnection::sessionBus(), QString appName = QStringLiteral("Velmora"));

    void setApplicationName(const QString& name) override { m_appName = name; }
    Future<void> show(const Notification& notification) override;

private:
    QDBusConnection m_bus;
    QString m_appName;
};
