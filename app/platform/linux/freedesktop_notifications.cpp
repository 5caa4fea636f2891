/*
 * Shows desktop notifications by calling Notify on the session's org.freedesktop.Notifications
 * service over D-Bus. show() returns at once; its future is settled when the reply arrives, or is
 * already failed when the bus is not connected.
 */
#include "app/platform/linux/freedesktop_notifications.h"

#include "app/runtime/app_error.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

} // namespace

DesktopNotifications& DesktopNotifications::system()
{
    static FreedesktopNotifications* notifications = new FreedesktopNotifications; // lives until exit
    return *notifications;
}

FreedesktopNotifications::FreedesktopNotifications(QDBusConnection bus, QString appName)
    : m_bus(std::move(bus))
    , m_appName(std::move(appName))
{
}

Future<void> FreedesktopNotifications::show(const Notification& notification)
{
    if (!m_bus.isConnected())
        return Future<void>::failed(
            std::make_exception_ptr(AppError(QStringLiteral("notification_unavailable"), QStringLiteral("no session bus"))));
    // kService is passed twice because the bus name and the interface name are the same. In the
    // arguments below, replaces_id 0 asks for a new notification and a timeout of -1 leaves the
    // duration to the server.
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("suppress-sound"), notification.silent);
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    call << m_appName << uint(0) << QString() << notification.title << notification.body << QStringList() << hints << int(-1);
    Completer<void> done;
    // The watcher has no parent, so its own finished handler has to dispose of it.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [done](QDBusPendingCallWatcher* finished) mutable {
        // The reply carries the notification's id, which is not kept. A reply of another type also
        // counts as an error.
        const QDBusPendingReply<uint> reply = *finished;
        // Deletion is deferred because this handler runs inside the watcher's own signal.
        finished->deleteLater();
        if (reply.isError())
            done.fail(std::make_exception_ptr(AppError(QStringLiteral("notification_unavailable"), reply.error().name())));
        else
            done.complete();
    });
    return done.future();
}
