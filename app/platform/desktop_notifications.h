#pragma once

// Desktop notifications of the user's session: a title and a body shown by the desktop's
// notification service, outside the application's window.
//
// Threads: main thread.

#include "app/runtime/future.h"

#include <QString>

class DesktopNotifications {
public:
    struct Notification {
        // Ours, unique per notification; the service numbers its own.
        QString id;
        QString title;
        QString body;
        bool silent = false;
    };

    virtual ~DesktopNotifications() = default;

    // The application name the service shows with each notification.
    virtual void setApplicationName(const QString& name) = 0;

    // Completes when the service took the notification; fails with AppError
    // ("notification_unavailable") when there is no service or it refused.
    virtual Future<void> show(const Notification& notification) = 0;

    // The session's notification service.
    static DesktopNotifications& system();
};
